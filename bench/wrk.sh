#!/usr/bin/env bash
# The HTTP figures under wrk (-t2 -c64): throughput and p99 latency of /api/v1/health and of the
# deployment list (a user with no records), both against nginx serving the health bytes (targets:
# health at least 0.95 of nginx, the list at least 0.17 with a p99 of at most 10 ms), and the
# handler threads the service started during the list's run (from its /metrics: they are kept
# for the next request, so the count does not grow with the requests). Usage: bench/wrk.sh
# [build dir]; BENCH_DURATION sets the length of each run (10s).
set -euo pipefail
build=${1:-build/bench}
duration=${BENCH_DURATION:-10s}
source "$(dirname "$0")/servers.sh"
# Requests per second, the 99th percentile and the requests made, of a wrk --latency report.
figures() { awk '/Requests\/sec/ {r=$2} $1=="99%" {p=$2} / requests in / {n=$1} END {print r, p, n}'; }
run_wrk() { wrk -t2 -c64 -d"$duration" --latency "$@" | figures; }

dsx_port=$(free_port)
"$build/vela38-dsx" -port "$dsx_port" -data-dir "$work/data" 2>"$work/dsx.log" &
dsx_pid=$!
pids+=($dsx_pid)
wait_port "$dsx_port"
body=$(curl -s "http://127.0.0.1:$dsx_port/api/v1/health")
# Handler threads the service has started so far (0 for a build that does not count them).
threads_started() {
  curl -s "http://127.0.0.1:$dsx_port/metrics" |
    awk '$1=="vela_dsx_http_handler_threads_started_total" {n=$2} END {print n+0}'
}

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/v1/health {
      default_type "application/json; charset=utf-8";
      add_header Cache-Control no-store;
      add_header Access-Control-Allow-Origin *;
      add_header Access-Control-Allow-Headers "Content-Type, X-QV-User-ID";
      add_header Access-Control-Allow-Methods "GET, POST, PATCH, DELETE, OPTIONS";
      return 200 '$body\n';
    }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_port "$nginx_port"

echo "== wrk -t2 -c64 -d$duration ($build)"
read -r dsx_rate dsx_p99 _ < <(run_wrk "http://127.0.0.1:$dsx_port/api/v1/health")
read -r nginx_rate nginx_p99 _ < <(run_wrk "http://127.0.0.1:$nginx_port/api/v1/health")
started_before=$(threads_started)
read -r list_rate list_p99 list_requests < <(run_wrk -H "X-QV-User-ID: bench" \
  "http://127.0.0.1:$dsx_port/api/v1/deployments")
started=$(($(threads_started) - started_before))
echo "health, vela38-dsx: $dsx_rate requests/s, p99 $dsx_p99"
echo "health, nginx:      $nginx_rate requests/s, p99 $nginx_p99"
awk -v a="$dsx_rate" -v b="$nginx_rate" 'BEGIN { printf "health ratio:       %.2f of nginx (target: at least 0.95)\n", a / b }'
echo "list, vela38-dsx:   $list_rate requests/s, p99 $list_p99 (target: at most 10 ms)"
awk -v a="$list_rate" -v b="$nginx_rate" 'BEGIN { printf "list ratio:         %.2f of nginx health (target: at least 0.17)\n", a / b }'
echo "list, threads:      $started handler threads started for $list_requests requests;" \
  "$(awk '/^Threads:/ {print $2}' "/proc/$dsx_pid/status") threads in the process after"
