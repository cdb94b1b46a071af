import threading
import time

import fastapi

from solvarin_studio import ready_signal


def test_event_is_clear_after_import():
    assert ready_signal.__doc__ == "本进程 FastAPI lifespan startup 完成时置位；bind 失败则不会执行 startup。"
    event = ready_signal.asgi_ready_event
    assert isinstance(event, threading.Event) and not event.is_set()
    start = time.monotonic()
    assert event.wait(0.05) is False and time.monotonic() - start >= 0.04


def test_set_by_the_startup_of_a_served_app(serve_app):
    event = ready_signal.asgi_ready_event
    app = fastapi.FastAPI()
    app.add_event_handler("startup", event.set)
    try:
        serve_app(app)
        assert event.wait(5)
    finally:
        event.clear()

