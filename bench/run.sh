#!/usr/bin/env bash
# Runs the benchmarks: the HTTP health endpoint against nginx serving the same bytes (wrk, 64
# connections), then every Google Benchmark program in the build directory (the model upload
# against curl last).
set -euo pipefail
build=${1:-build/bench}
duration=${BENCH_DURATION:-10s}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.1; done; return 1; }
rate() { awk '/Requests\/sec/ {print $2}'; }

dsx_port=$(free_port)
"$build/vela38-dsx" -port "$dsx_port" -data-dir "$work/data" 2>"$work/dsx.log" &
pids+=($!)
wait_port "$dsx_port"
body=$(curl -s "http://127.0.0.1:$dsx_port/api/v1/health")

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

echo "== /api/v1/health, wrk -t2 -c64 -d$duration"
dsx_rate=$(wrk -t2 -c64 -d"$duration" "http://127.0.0.1:$dsx_port/api/v1/health" | rate)
nginx_rate=$(wrk -t2 -c64 -d"$duration" "http://127.0.0.1:$nginx_port/api/v1/health" | rate)
echo "vela38-dsx: $dsx_rate requests/s"
echo "nginx:      $nginx_rate requests/s"
awk -v a="$dsx_rate" -v b="$nginx_rate" 'BEGIN { printf "ratio:      %.2f of nginx (target: at least 0.80)\n", a / b }'

for program in "$build"/bench/*_bench; do
  [ -x "$program" ] || continue
  case "$(basename "$program")" in upload_bench | load_bench) continue ;; esac  # below, once
  echo "== $(basename "$program")"
  "$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done

# A 4 GiB model upload to the simulator against curl -F on the same endpoint (ratio: at least
# 0.90), and the resident memory it adds (rss_growth_MiB: below 32).
if [ -x "$build/bench/upload_bench" ]; then
  echo "== upload_bench"
  "$build/bench/upload_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
fi

# Fifty polling screens during two deployments (list p99: at most 100 ms, no error answers, the
# deployments as fast as without the load), then twenty deployments one after another: resident
# memory idle (below 16 MiB) and after the first and the twentieth (no growth). About six minutes:
# each start-up shows its five stages for at least 2.5 s each.
if [ -x "$build/bench/load_bench" ]; then
  echo "== load_bench"
  "$build/bench/load_bench"
fi
