# The floor of the road: the same photos through compress_tier, then upload_files with that one
# file, called one after another on `kestrune-harness serve`, with no page and no window.
#
#   floor.py HARNESS_URL SERVICE_URL TOKEN EVENT_ID SHOOT OUT_JSON
import http.client
import json
import os
import sys
import time
import urllib.parse

harness, service, token, event, shoot, out = sys.argv[1:7]
where = urllib.parse.urlparse(harness)
connection = http.client.HTTPConnection(where.hostname, where.port)


def invoke(name, args):
    connection.request("POST", f"/invoke/{name}", json.dumps(args),
                       {"Content-Type": "application/json"})
    answer = json.loads(connection.getresponse().read())
    if "err" in answer:
        raise RuntimeError(f"{name}: {answer['err']}")
    return answer["ok"]


session = invoke("create_session", {"base": service, "token": token, "eventId": event,
                                    "totalFiles": 0, "totalBytes": 0})
names = sorted(n for n in os.listdir(shoot) if n.lower().endswith(".jpg"))
times = []
start = time.monotonic()
for name in names:
    t0 = time.monotonic()
    result = invoke("compress_tier", {"srcPath": os.path.join(shoot, name), "destPath": None,
                                      "tier": "standard"})
    replies = invoke("upload_files", {
        "base": service, "token": token, "eventId": event, "sessionId": session,
        "files": [{
            "client_file_id": name,
            "path": result["dest_path"],
            "filename": os.path.splitext(name)[0] + ".jpg",
            "content_type": "image/jpeg",
            "sha256": result["sha256"],
            "size": result["compressed_bytes"],
            "folder_path": None,
            "upload_quality": "standard",
        }],
    })
    if not replies or replies[0].get("status") != "uploaded":
        raise RuntimeError(f"floor {name}: {replies}")
    times.append(time.monotonic() - t0)
seconds = time.monotonic() - start
count = len(names)
fifths = []
for k in range(5):
    part = times[k * count // 5:(k + 1) * count // 5]
    fifths.append(round(len(part) / sum(part), 2) if part else None)
json.dump({"photos": count, "seconds": seconds, "fifths": fifths}, open(out, "w"))
