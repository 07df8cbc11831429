#!/usr/bin/env bash
# Runs the benchmarks: the HTTP figures under wrk (bench/wrk.sh: health against nginx serving the
# same bytes, and the deployment list), then every Google Benchmark program in the build
# directory (the model upload against curl last).
set -euo pipefail
build=${1:-build/bench}
"$(dirname "$0")/wrk.sh" "$build"

for program in "$build"/bench/*_bench; do
  [ -x "$program" ] || continue
  case "$(basename "$program")" in
    upload_bench | load_bench | soak_bench | ceiling_bench | liveness_bench | time_left_bench | resume_bench | weather_bench) continue ;;  # below, once
  esac
  echo "== $(basename "$program")"
  "$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done

# A 4 GiB model upload to the simulator against curl -F on the same endpoint (ratio: at least
# 0.90), the resident memory it adds (rss_growth_MiB: below 32), and curl -F into a plain sink
# of the benchmark's own (sim_vs_sink: about 1, the simulator is not what is measured).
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

# A soak in one process (service, simulator at speed 200, clients): 1,000 create/stop/start/delete
# cycles over four pods while fifty screens poll the list and twenty event streams come and go.
# Resident memory, heap in use, open descriptors and threads of the whole process after the
# warm-up (at least 50 cycles, until the change journal holds its 10,000 entries: about 340), at
# half and at the end (target: no growth from start to end), the list's p50 and p99 and the
# cycles per second; it fails on a failed cycle, a 5xx or a list answer other than 200. About
# three minutes.
if [ -x "$build/bench/soak_bench" ]; then
  echo "== soak_bench"
  "$build/bench/soak_bench"
fi

# Ceilings, each case in a process of its own (service, simulator and clients, so that one case's
# memory does not show in the next): resident memory idle; after 1,000 renames of a record with
# 2,000 log lines; during and after 200 event streams (25 users, 8 each) that stop reading while
# their users' records are renamed for 35 s, past the 30 s a client has to take an answer, with
# how many of the streams the service closed, and the renames' p50 beside the streams against the
# same renames alone in the same run (at most twice), and of the only record in the store; after
# 10,000 distinct users asked for their devices (targets: under 64 MiB after each); and over 60,000
# distinct users without pods asking to deploy (flat, every 10,000). Then a pod that hangs: bob's
# list and device requests while 20 of alice's wait on her pod (p99 at most 100 ms, no 503), and
# the single-record GET's p50 alone and while two other users poll /devices. It fails on a 5xx
# where none is due or a refused stream. About two minutes.
if [ -x "$build/bench/ceiling_bench" ]; then
  echo "== ceiling_bench"
  for case in $("$build/bench/ceiling_bench" --benchmark_list_tests); do
    "$build/bench/ceiling_bench" --benchmark_filter="^${case}\$"
  done
fi

# A model service removed from its pod behind the service's back (three pods, twelve removals
# each way, at moments spread over 2 s), until an event stream shows its record "not_running"
# (target: at most about 2 s, one background round) and until a screen polling the list every
# 200 ms does (at most about 1.2 s), as p50_ms and p99_ms; then the process-status calls and all
# host calls per second while fifty screens poll the list (no more than the list's shared
# answers: one a pod a second), while only eight event streams (a user's limit) are open (at most one a pod every
# 2 s: 1.5/s) and while nobody watches (none), 10 s each. It fails on a failed deployment or a
# removal not seen within 10 s. About a minute and a half.
if [ -x "$build/bench/liveness_bench" ]; then
  echo "== liveness_bench"
  "$build/bench/liveness_bench"
fi

# The whole deployment's time left as make run shows it (simulator at a pod's pace, the service's
# own timings): two deployments to empty pods, the first with nothing measured before, the second
# with what the first measured; the figure at each quarter over what remained (target: 0.75 to
# 1.25) and the mean relative error. About seven minutes.
if [ -x "$build/bench/time_left_bench" ]; then
  echo "== time_left_bench"
  "$build/bench/time_left_bench"
fi

# A deployment ended (SIGKILL, SIGTERM) during the image import and again during the service
# start, then the service started again: seconds from listening again to the run telling a step
# of its own (changed_s, target: within 3 s) and to the bar moving on (moving_s). About a minute.
if [ -x "$build/bench/resume_bench" ]; then
  echo "== resume_bench"
  "$build/bench/resume_bench"
fi

# Twenty first deployments (simulator at ten times a pod's pace, the service's own timings, the
# full model) after a fault-free one, each with a transient host fault about every 20 s: a 502, a
# dropped connection, a call held 1 to 3 s, the host bridge restarted with its jobs lost. Runs
# succeeded (target: 20 of 20), each run's time over the fault-free time plus the faults' own
# durations and the bytes sent again at the link's speed (target: at most 1.10), and the host calls
# per fault beyond the fault-free run's (a handful, no storm). About sixteen minutes.
if [ -x "$build/bench/weather_bench" ]; then
  echo "== weather_bench"
  "$build/bench/weather_bench"
fi
