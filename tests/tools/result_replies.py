"""A reply server in the calling process for the direct line's client: GET /get_result answers
`text` (the Base64 text of a pickled result) as the result of a finished experiment."""
import http.server
import json
import threading


class ResultReplies:
    def __init__(self):
        replies = self
        self.text = ""

        class Reply(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = json.dumps({"status": "COMPLETE", "result": replies.text}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Reply)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)
