"""The script chooser: the listing over the file service (the com tests' fake service in
server mode), its two routes under uvicorn, and the widget driven in headless Chromium."""
import html
import json
import sys
import urllib.error
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "com"))
from service_fixtures import _fresh_request_state, fake_service, set_mode  # noqa: E402,F401

from solvarin_client.plugin.widget import script_file_chooser as chooser  # noqa: E402

LOCAL = {"organization_id": "1", "organization_name": "/Local/"}


def directory_content(call):
    query = call.json["content_query"]
    if query["parent_dir_id"] is None:
        data = {"directories": [{"dir_id": 1, "dir_name": "Local"}], "files": []}
    else:
        data = {"directories": [],
                "files": [{"file_id": 1, "dir_id": 1, "file_name": "run.py", "file_size": 8}]}
    return {"status": "ok", "msg": "", "data": data}


def read(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, error.read()


@pytest.fixture
def picker_app(fake_service):
    from fastapi import FastAPI

    fake_service.script("/file/get_directory_content", directory_content)
    app = FastAPI()
    app.include_router(chooser.create_script_file_chooser_router(lambda: LOCAL))
    return app


def test_nodes_and_context_routes(picker_app, serve_app):
    server = serve_app(picker_app)
    assert read(server.url + "/api/script-picker/nodes?parent_dir_id=1") == (200, {
        "parent_dir_id": 1, "parent_path": "/Local", "directories": [],
        "files": [{"file_id": 1, "dir_id": 1, "name": "run.py", "path": "/Local/run.py", "file_size": 8}]})
    assert read(server.url + "/api/script-picker/nodes")[1]["directories"] == [
        {"dir_id": 1, "name": "Local", "path": "/Local"}]
    assert read(server.url + "/api/script-picker/context") == (
        200, {"organization_id": 1, "organization_name": "/Local/"})
    assert read(server.url + "/api/script-picker/nodes?parent_dir_id=x")[0] == 422


def test_a_failing_provider_gives_500_and_a_refusal_502(fake_service, serve_app):
    from fastapi import FastAPI

    def provider():
        raise LookupError("no organisation")

    app = FastAPI()
    app.include_router(chooser.create_script_file_chooser_router(provider))
    assert read(serve_app(app).url + "/api/script-picker/nodes")[0] == 500
    fake_service.script("/file/get_directory_content", {"status": "error", "msg": "没有权限"})
    service = chooser.ScriptFileChooserService(chooser.OrganizationContext(3, "Lab"))
    with pytest.raises(Exception) as caught:
        service.list_entries(None, None)
    assert caught.value.status_code == 502 and caught.value.detail == "没有权限"
    assert isinstance(caught.value.__cause__, RuntimeError)


@pytest.mark.parametrize("answer", [{}, None, type("Plain", (), {})()])
def test_a_rebound_http_exception_that_gives_no_exception_is_a_type_error(
        fake_service, monkeypatch, answer):
    import fastapi

    fake_service.script("/file/get_directory_content", {"status": "error", "msg": "没有权限"})
    monkeypatch.setattr(fastapi, "HTTPException", lambda **kw: answer)
    service = chooser.ScriptFileChooserService(chooser.OrganizationContext(3, "Lab"))
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$") as caught:
        service.list_entries(None, None)
    assert isinstance(caught.value.__context__, RuntimeError)


@pytest.mark.parametrize("dir_id, path, parent", [
    (None, None, "/"), (5, None, "/Lab"), (5, "  docs/scripts ", "/docs/scripts"), (None, "/a/b/", "/a/b/")])
def test_listing_normalises_paths_and_entries(fake_service, dir_id, path, parent):
    fake_service.script("/file/get_directory_content", {"status": "ok", "data": {
        "directories": [{"dir_id": 2, "dir_name": "", "name": "tools"}, {"dir_id": None}],
        "files": [{"file_id": 9, "name": "notes.txt", "path": "scripts/run.py"}, {"file_name": 7}]}})
    listing = chooser.ScriptFileChooserService(chooser.OrganizationContext(3, "/Lab/")).list_entries(dir_id, path)
    join = chooser._safe_join
    assert listing["parent_path"] == parent
    assert listing["directories"] == [
        {"dir_id": 2, "name": "tools", "path": join(parent, "tools")},
        {"dir_id": None, "name": "未命名目录", "path": join(parent, "未命名目录")}]
    assert listing["files"] == [
        {"file_id": 9, "dir_id": None, "name": "notes.txt", "path": "scripts/run.py", "file_size": None},
        {"file_id": None, "dir_id": None, "name": 7, "path": join(parent, "7"), "file_size": None}]


def test_module_texts():
    assert chooser.__all__ == ["OrganizationContext", "ScriptFileChooserService",
                               "create_script_file_chooser_router", "get_script_picker_frontend_script"]
    assert chooser._to_js_template_literal("a`b\\c") == "a\\`b\\\\c"
    script = chooser.get_script_picker_frontend_script()
    assert script is chooser.get_script_picker_frontend_script()
    assert script.startswith("\n<script>") and script.endswith("</script>")
    assert "__STYLE__" not in script and chooser.SCRIPT_PICKER_MODAL_HTML in script
    assert [chooser._safe_join(b, n) for b, n in [("/", "lib"), ("/a/", "/b.py"), ("", "x"), ("/a", "")]] == [
        "/lib", "/a/b.py", "/x", "/a/"]


PAGE = """<!doctype html><html><head><meta charset="utf-8">
<style>body{{margin:0;background:#ffffff;}}</style></head>
<body>
<input id="target"><button id="pick" data-script-picker-trigger data-script-picker-target="#target">pick</button>
<pre id="echo"></pre>
{widget}
<script>
document.getElementById('target').addEventListener('change', function (e) {{
  document.getElementById('echo').textContent = 'change:' + e.target.value;
}});
function waitFor(find, then) {{
  var found = find();
  if (found) then(found); else setTimeout(function () {{ waitFor(find, then); }}, 50);
}}
function byText(selector, text) {{
  return Array.prototype.find.call(document.querySelectorAll(selector), function (n) {{
    return n.textContent === text; }});
}}
window.addEventListener('load', function () {{
  document.getElementById('pick').click();
  if ({drive}) waitFor(function () {{ return byText('.picker-tree-label', 'Local'); }}, function (label) {{
    label.click();
    waitFor(function () {{ return byText('.picker-row-name', 'run.py'); }}, function (name) {{
      name.closest('.picker-row').dispatchEvent(new MouseEvent('dblclick', {{bubbles: true}}));
    }});
  }});
}});
</script></body></html>"""


@pytest.fixture
def picker_page(picker_app, serve_app):
    from fastapi.responses import HTMLResponse

    widget = chooser.get_script_picker_frontend_script()

    @picker_app.get("/", response_class=HTMLResponse)
    def page(drive: int = 1):
        return PAGE.format(widget=widget, drive="true" if drive else "false")

    return serve_app(picker_app)


def test_the_widget_chooses_a_file_in_a_browser(picker_page, browser):
    dom = browser.dump_dom(picker_page.url + "/?drive=1")
    assert "change:/Local/run.py" in html.unescape(dom)


def test_the_open_dialog_darkens_the_page(picker_page, browser, tmp_path, png):
    from PIL import Image

    shot = browser.screenshot(picker_page.url + "/?drive=0", tmp_path / "open.png")
    assert png(shot).size == (1200, 800)
    with Image.open(shot) as image:
        rgb = image.convert("RGB")
        corners = [rgb.getpixel(p) for p in [(2, 2), (1197, 2), (2, 797), (1197, 797)]]
        centre = rgb.getpixel((600, 400))
    assert all(sum(c) < 3 * 200 for c in corners)
    assert sum(centre) < 3 * 80
