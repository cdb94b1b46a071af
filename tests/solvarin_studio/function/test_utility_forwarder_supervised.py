"""The forwarder with the real supervisor: a development plugin's utility is started on the
first request, reused by the second, and stopped with the supervisor's other servers."""
import json
import textwrap

ECHO_SERVER = textwrap.dedent("""\
    import argparse, http.server, json
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int)
    args, _ = parser.parse_known_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            found = self.path == "/ping"
            body = json.dumps({"pong": True} if found else {"path": self.path}).encode()
            self.send_response(200 if found else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    http.server.HTTPServer(("127.0.0.1", args.port), Handler).serve_forever()
""")

PLUGIN = """\
__VQ_PLUGIN_NAME__ = "echo_utility_plugin"
__VQ_PLUGIN_VERSION__ = [1, 0, 0]
__VQ_PLUGIN_HOOKS__ = ["utility_server_register"]

class Main:
    def utility_server_register(self):
        return [{{"utility_name": "echo", "script_path": {script!r}}}]
"""

STUDIO = """
import json, logging, socket, threading, time
import fastapi, psutil, requests, uvicorn
from solvarin_studio.function import utility_forwarder as fw
from solvarin_client.utility_supervisor import utility_supervisor

starts = []
real_start = fw.api_start_utility
def counted(**arguments):
    starts.append(arguments)
    return real_start(**arguments)
fw.api_start_utility = counted

warnings = []
class Collect(logging.Handler):
    def emit(self, record):
        warnings.append([record.levelname, record.msg, list(record.args)])
logging.getLogger().addHandler(Collect())

app = fastapi.FastAPI()
fw.register_utility_forwarder_routes(app)
app.add_event_handler("shutdown", fw.close_proxy_http_client)
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="error"))
thread = threading.Thread(target=server.run, daemon=True)
thread.start()
while not server.started:
    time.sleep(0.01)
base = f"http://127.0.0.1:{port}"
first = requests.get(base + "/utility/echo/ping", timeout=60)
second = requests.get(base + "/utility/echo/ping", timeout=60)
missing = requests.get(base + "/utility/nope/g/x", timeout=60)
pids = [s["pid"] for s in utility_supervisor.servers.values() if s.get("utility_name") == "echo"]
utility_supervisor.stop_all_utility_servers()
exited = [not psutil.pid_exists(p) or psutil.Process(p).status() == psutil.STATUS_ZOMBIE
          for p in pids]
server.should_exit = True
thread.join(10)
print(json.dumps({
    "first": [first.status_code, first.json()], "second": [second.status_code, second.json()],
    "missing": [missing.status_code, missing.json()], "starts": starts,
    "warnings": [w for w in warnings if w[0] in ("WARNING", "ERROR")],
    "pids": pids, "exited": exited}, ensure_ascii=False))
"""


def test_auto_start_reuse_and_stop(fresh_home, tmp_path, run_snippet):
    script = tmp_path / "echo_server.py"
    script.write_text(ECHO_SERVER)
    folder = tmp_path / "echo_utility_plugin"
    folder.mkdir()
    (folder / "main.py").write_text(PLUGIN.format(script=str(script)))
    config = fresh_home / "solvarin_kx"
    config.mkdir(exist_ok=True)
    (config / "plugin_includes.txt").write_text(str(folder) + "\n")

    out = json.loads(run_snippet(STUDIO, timeout=120).stdout.strip().splitlines()[-1])
    assert out["first"] == [200, {"pong": True}]
    assert out["second"] == [200, {"pong": True}]
    assert out["starts"] == [{"group_name": None, "utility_name": "echo", "config": {}}]
    assert out["missing"] == [404, {"detail": "Utility Server 'nope' not found or not running"}]
    assert out["warnings"] == [["WARNING", "Utility '%s' 未注册，无法自动启动", ["nope"]]] * 2
    assert len(out["pids"]) == 1 and out["exited"] == [True]
