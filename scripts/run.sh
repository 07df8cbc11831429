#!/usr/bin/env bash
# make run: the host-bridge simulator and the service against it, until Ctrl-C stops both (and
# the script ends with status 0). Both keep their state in .run (the simulator its world in
# .run/drive.state.json), so the next run goes on where this one stopped. The simulator places
# its pods' addresses in 127.B.C.0/24 with B.C taken from SIM_PORT (hostbridge-sim's default), so
# two make runs on different ports each answer their own model requests.
#   scripts/run.sh BUILD_DIR SERVICE_PORT SIM_PORT SIM_SPEED
set -euo pipefail
build=$1 port=$2 simPort=$3 speed=$4

# Whether something answers a connection on 127.0.0.1:PORT.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The first port from START up that nothing listens on, other than AVOID.
freeFrom() {
  local p=$1
  while [ "$p" = "$2" ] || listening "$p"; do p=$((p + 1)); done
  echo "$p"
}

# A port already taken (by an earlier make run, say) makes the program that needs it fail while
# the one already there answers in its place; so both are checked before anything starts, and a
# taken one is named with a free one to choose instead.
taken=() freePort=$port freeSim=$simPort
if listening "$port"; then
  taken+=("$port (PORT, the service)")
  freePort=$(freeFrom $((port + 1)) "$simPort")
fi
if listening "$simPort"; then
  taken+=("$simPort (SIM_PORT, the simulator)")
  freeSim=$(freeFrom $((simPort + 1)) "$freePort")
fi
if [ ${#taken[@]} -gt 0 ]; then
  what="port ${taken[0]} is"
  [ ${#taken[@]} -eq 2 ] && what="ports ${taken[0]} and ${taken[1]} are"
  echo "make run: $what in use (another make run?);" \
    "choose others: make run PORT=$freePort SIM_PORT=$freeSim" >&2
  exit 1
fi

mkdir -p .run/data .run/drive
# The simulator also serves the model-store screens, whose requests it passes on to the service
# as user demo.
"$build/hostbridge-sim" -listen "127.0.0.1:$simPort" -drive .run/drive -speed "$speed" \
  -service-url "http://127.0.0.1:$port" -user demo &
sim=$!
svc=
stop() {
  trap - INT TERM EXIT
  [ -n "$svc" ] && kill "$svc" 2>/dev/null
  kill "$sim" 2>/dev/null
  wait 2>/dev/null || true
}
trap stop EXIT
# Ctrl-C (or a TERM) is how a run ends: a clean stop, not a failure.
trap 'stop; exit 0' INT TERM

# Whether the service answers its health check on 127.0.0.1:PORT.
healthy() {
  (
    exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET /api/v1/health HTTP/1.0\r\n\r\n' >&3 &&
      IFS= read -r -t 5 status <&3 && [[ $status == "HTTP/1."*" 200 "* ]]
  ) 2>/dev/null
}

# Each program says why it could not start; the script then ends with it.
for _ in $(seq 100); do
  listening "$simPort" && break
  kill -0 "$sim" 2>/dev/null || exit 1
  sleep 0.1
done
listening "$simPort" || { echo "make run: hostbridge-sim did not listen on $simPort within 10 s" >&2; exit 1; }

# The landing page's button leads to the simulator's screens, standing in for Atrium's.
VELA_NETWORK_DRIVE_MOUNT="$PWD/.run/drive" BRAMBLE_USER_ID=demo \
  VELA_ATRIUM_URL="http://127.0.0.1:$simPort/atrium" \
  "$build/vela38-dsx" -port "$port" -backend-url "http://127.0.0.1:$simPort" -data-dir .run/data &
svc=$!
# What to try comes once both listen, after their own lines.
for _ in $(seq 600); do
  healthy "$port" && break
  kill -0 "$svc" 2>/dev/null || exit 1
  sleep 0.1
done
healthy "$port" || { echo "make run: vela38-dsx did not answer on $port within 60 s" >&2; exit 1; }
# Both still run: what answered was theirs, not a program that took a port meanwhile.
kill -0 "$sim" 2>/dev/null && kill -0 "$svc" 2>/dev/null || exit 1

# The client's address only when it is not the one vela38 assumes.
client=""
[ "$port" = 8080 ] || client="--url http://127.0.0.1:$port"
# THOR-SIM-0002's model endpoint: 127.0.0.12 placed in this simulator's pod network.
model="127.$((simPort / 256)).$((simPort % 256)).12"

cat <<INFO
Model store:     http://127.0.0.1:$simPort/atrium/   (open it in a browser: deploy by clicking)
vela38-dsx:      http://localhost:$port/   (records in .run/data; its button leads to the store)
hostbridge-sim:  http://127.0.0.1:$simPort/model-host/v1   (network drive .run/drive, speed $speed;
                 world state at http://127.0.0.1:$simPort/sim/v1/state, kept across restarts
                 in .run/drive.state.json; rm -rf .run starts anew)
Try:
  curl http://localhost:$port/api/v1/health
  curl http://localhost:$port/api/v1/descriptor
  curl http://localhost:$port/api/v1/devices
  curl 'http://localhost:$port/api/v1/deployments/requirements?serialNumber=THOR-SIM-0001'
  curl -N http://localhost:$port/api/v1/deployments/events     (record changes as they happen)
  $build/vela38 $client deploy THOR-SIM-0002   (the terminal client: a live bar)
  $build/vela38 $client watch                  (every deployment, until Ctrl-C)
Once THOR-SIM-0002's deployment has succeeded, its model answers at http://$model:8005/v1:
  curl http://$model:8005/v1/chat/completions -H 'Authorization: Bearer pebble' \\
    -H 'Content-Type: application/json' \\
    -d '{"model":"vela-3.8-27b-uncensored","messages":[{"role":"user","content":"Hello"}]}'
Ctrl-C stops both.
INFO

# Whichever ends first ends the other.
wait -n
