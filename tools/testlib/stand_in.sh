# shellcheck shell=bash
# The stand-in event service and the harness started for a suite or a benchmark, and what every
# such script does with them: wait until each listens, sign a photographer in, stop them all.
# Sourced. Each start records its process in `started_pids`; `stop_started` (for the caller's
# exit trap) ends them and waits for them.

started_pids=()

# use_scratch: sets `work` to a new temporary folder and, at exit, stops what was started and
# removes the folder.
use_scratch() {
  work=$(mktemp -d)
  trap 'stop_started; rm -rf "$work"' EXIT
}

stop_started() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  started_pids=()

}

# start_stand_in BUILD_DIR DATA_DIR LOG [PORT]: the stand-in service with its data in DATA_DIR, on
# PORT (0, its own choice, by default); sets service_pid and service_url. Returns 1, the log on
# the standard error stream, when it does not listen within ten seconds.
start_stand_in() {
  local build=$1 data=$2 log=$3 port=${4:-0}
  mkdir -p "$data"
  "$build/kestrune-devservice" --port "$port" --data "$data" >"$log" 2>&1 &
  service_pid=$!
  started_pids+=("$service_pid")
  service_url=""
  for _ in $(seq 1 100); do
    service_url=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$log" 2>/dev/null |
      head -n 1 | sed 's/^listening on //' || true)
    [ -n "$service_url" ] && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the stand-in service did not start:" >&2
  cat "$log" >&2
  return 1
}

# start_harness BUILD_DIR DIST_DIR LOG: `kestrune-harness serve` for the page in DIST_DIR on a
# free loopback port (tried again when another process takes it first); sets harness_pid and
# harness_port. Returns 1, the log on the standard error stream, when it never listens.
start_harness() {
  local build=$1 dist=$2 log=$3
  harness_pid=""
  for _ in 1 2 3 4 5; do
    harness_port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
    "$build/kestrune-harness" serve --port "$harness_port" --dist "$dist" >"$log" 2>&1 &
    harness_pid=$!
    for _ in $(seq 1 100); do
      grep -q "listening" "$log" 2>/dev/null && break
      kill -0 "$harness_pid" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q "listening" "$log"; then
      started_pids+=("$harness_pid")
      return 0
    fi
    wait "$harness_pid" 2>/dev/null || true
    harness_pid=""
  done
  echo "the harness did not start:" >&2
  cat "$log" >&2
  return 1
}

# stand_in_sign_in SERVICE_URL EVENT_TITLE OUT_JSON: signs ana@example.com in by one-time code
# and creates an event; writes {"token", "event", "title"} to OUT_JSON.
stand_in_sign_in() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys, urllib.parse, urllib.request
service, title, out = sys.argv[1], sys.argv[2], sys.argv[3]
def call(path, body=None, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = None if body is None else json.dumps(body).encode()
    with urllib.request.urlopen(urllib.request.Request(service + path, data, headers)) as reply:
        return json.load(reply)
who = "ana@example.com"
call("/auth/otp/request", {"identifier": who})
code = call("/__control/otp?identifier=" + urllib.parse.quote(who))["code"]
token = call("/auth/otp/verify", {"identifier": who, "code": code})["session_token"]
event = call("/events", {"title": title}, token)
json.dump({"token": token, "event": event["id"], "title": event["title"]}, open(out, "w"))
PY
}

# page_service_with_link BUILD_DIR SCRIPT NAME: for a bench of the real window, whose built page
# talks to the service on 1431: the stand-in there (SCRIPT names the caller when the port is taken),
# photographer NAME signed in with the token in the credential store, and the folder $work/shoot
# linked to the sign-in's event at the standard tier. Defines `field KEY` (a field of the sign-in)
# and sets link_id and ledger for the caller. Needs XDG_CONFIG_HOME.
page_service_with_link() {
  local build=$1 script=$2 name=$3 link
  if ss -ltn 'sport = :1431' | grep -q LISTEN; then
    echo "$script: port 1431 is taken (another stand-in or program?)" >&2
    exit 1
  fi
  start_stand_in "$build" "$work/service" "$work/service.log" 1431 || exit 1
  stand_in_sign_in "$service_url" "$name" "$work/login.json"
  field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
    "$work/login.json" "$1"; }
  printf '%s' "$(field token)" | secret-tool store --label="Kestrune session token" \
    xdg:schema com.kestrune.desktop item session-token
  link=$("$build/kestrune-harness" invoke add_link \
    "{\"path\":\"$work/shoot\",\"eventId\":\"$(field event)\",\"eventTitle\":\"$name\",\"quality\":\"standard\"}")
  link_id=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$link")
  # shellcheck disable=SC2034
  ledger=$XDG_CONFIG_HOME/com.kestrune.desktop/ledger/$link_id.json
}
