#!/usr/bin/env bash
# Benchmarks GET /check with wrk on loopback against the bare HTTP layer
# (bench/baseline_server: the service's GatewayServer answering 200 "OK" with
# no logic), alternating service and baseline runs, then measures what the
# service adds to a request through nginx auth_request. See bench/README.md.
#
# Usage: bench/run.sh
# Environment: BUILD_DIR (default build-bench), DURATION seconds per run (4),
# ROUNDS per scenario (9), WARMUP seconds of load on each fresh service before
# its rounds (20), THREADS (4) and CONNECTIONS (64) for wrk,
# NGINX_WORKERS (2), SCENARIOS (default "a b c nginx"), KEEP (a directory to
# keep the summary and the raw wrk output in), SERVICE_BIN and BASELINE_BIN
# (other builds to measure, e.g. an older revision; nothing is built then).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
DURATION=${DURATION:-4}
ROUNDS=${ROUNDS:-9}
WARMUP=${WARMUP:-20}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
NGINX_WORKERS=${NGINX_WORKERS:-2}
SCENARIOS=${SCENARIOS:-a b c nginx}
SCRIPT=$ROOT/bench/visitors.lua
NGINX=/usr/sbin/nginx
TICK=$(getconf CLK_TCK)

# --- set-up -----------------------------------------------------------------

"$ROOT/scripts/install-deps.sh" runtime
missing=""
command -v wrk >/dev/null 2>&1 || missing="$missing wrk"
[ -x "$NGINX" ] || missing="$missing nginx-light"
command -v ss >/dev/null 2>&1 || missing="$missing iproute2"
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi

if [ -z "${SERVICE_BIN:-}" ] || [ -z "${BASELINE_BIN:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRAP_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" -j"$(nproc)" --target veltrap baseline_server >/dev/null
fi
SERVICE_BIN=${SERVICE_BIN:-$BUILD_DIR/veltrap}
BASELINE_BIN=${BASELINE_BIN:-$BUILD_DIR/bench/baseline_server}

WORK=$(mktemp -d /tmp/veltrap-bench.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Listening ports come from below the ephemeral range, where no client socket
# of wrk or nginx can hold them.
EPHEMERAL_LOW=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
USED_PORTS=" "
free_port() {
  local p
  while :; do
    p=$((10000 + RANDOM % (EPHEMERAL_LOW - 10000)))
    case "$USED_PORTS" in *" $p "*) continue ;; esac
    if [ -z "$(ss -Hltn "sport = :$p")" ]; then
      USED_PORTS="$USED_PORTS$p "
      echo "$p"
      return
    fi
  done
}

# start DIR NAME CMD...: runs CMD in DIR, output to DIR/NAME.out and .err;
# sets LAST_PID.
start() {
  local dir=$1 name=$2
  shift 2
  (cd "$dir" && exec "$@" >"$dir/$name.out" 2>"$dir/$name.err") &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
}

stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# wait_port PORT PID LOG: waits until PORT accepts connections; shows LOG and
# fails when PID ends first or 30 s pass.
wait_port() {
  local i
  for i in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  echo "nothing listens on port $1; $3:" >&2
  cat "$3" >&2 || true
  return 1
}

# service_dir NAME FEATURES PORT: a copy of sample/ with its own config.json.
service_dir() {
  local dir=$WORK/$1
  cp -r "$ROOT/sample" "$dir"
  printf '{"server": {"host": "127.0.0.1", "port": %s},\n "features": {"enable_firewall_sync": false%s}}\n' \
    "$3" "$2" >"$dir/config.json"
  echo "$dir"
}

# --- measuring --------------------------------------------------------------

# cpu_ticks PID...: user + system time of the processes so far, in clock ticks.
cpu_ticks() {
  local pid total=0
  for pid in "$@"; do
    # Fields after the parenthesised name: utime and stime are the 12th and 13th.
    set -- $(sed 's/.*) //' "/proc/$pid/stat")
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

# wrk_run URL MODE SECONDS PID...: one wrk run; prints "rps p50_us p99_us
# non2xx socket_errors cpu_us_per_request", the CPU time being that of PID...
wrk_run() {
  local url=$1 mode=$2 seconds=$3 out before after
  shift 3
  before=$(cpu_ticks "$@")
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${seconds}s" --latency -s "$SCRIPT" "$url" -- "$mode")
  after=$(cpu_ticks "$@")
  printf '%s %s\n%s\n\n' "$url" "$mode" "$out" >>"$WORK/wrk.log"
  echo "$out" | awk -v ticks=$((after - before)) -v tick="$TICK" '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return (v + 0) * 1000
      if (v ~ /s$/) return (v + 0) * 1000000
      return v + 0
    }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    $1 == "Requests/sec:" { rps = $2 }
    / requests in / { n = $1 }
    /Non-2xx or 3xx responses:/ { non2xx = $NF }
    /Socket errors:/ { gsub(",", ""); errs = $4 + $6 + $8 + $10 }
    END { printf "%.0f %.0f %.0f %d %d %.1f\n", rps, p50, p99, non2xx, errs, n ? ticks * 1e6 / tick / n : 0 }'
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

fmt_ms() { awk -v u="$1" 'BEGIN { printf "%.2f ms", u / 1000 }'; }

SUMMARY=$WORK/summary.txt
row() { printf '%-46s %-9s %8s %9s %9s %8s %7s\n' "$@" | tee -a "$SUMMARY"; }

# compare LABEL REF_NAME REF_URL "REF_PIDS" NAME URL "PIDS" MODE: warms both
# up (the service for WARMUP seconds, so that the shield holds a profile for
# each address and their windows have filled), then ROUNDS pairs of runs in
# alternating order; prints the medians and the median of the per-pair
# throughput ratios.
compare() {
  local label=$1 ref_name=$2 ref_url=$3 ref_pids=$4 name=$5 url=$6 pids=$7 mode=$8
  local r ref svc base_rps warm
  local ref_rps=() ref_p50=() ref_p99=() ref_cpu=() rps=() p50=() p99=() cpu=() ratios=() refused=() errors=()
  # shellcheck disable=SC2086
  {
    wrk_run "$ref_url" "$mode" 2 $ref_pids >/dev/null
    warm=$(wrk_run "$url" "$mode" "$WARMUP" $pids)
    for r in $(seq 1 "$ROUNDS"); do
      if [ $((r % 2)) -eq 1 ]; then
        ref=$(wrk_run "$ref_url" "$mode" "$DURATION" $ref_pids)
        svc=$(wrk_run "$url" "$mode" "$DURATION" $pids)
      else
        svc=$(wrk_run "$url" "$mode" "$DURATION" $pids)
        ref=$(wrk_run "$ref_url" "$mode" "$DURATION" $ref_pids)
      fi
      set -- $ref
      ref_rps+=("$1") ref_p50+=("$2") ref_p99+=("$3") ref_cpu+=("$6")
      base_rps=$1
      set -- $svc
      rps+=("$1") p50+=("$2") p99+=("$3") refused+=("$4") errors+=("$5") cpu+=("$6")
      ratios+=("$(awk -v a="$1" -v b="$base_rps" 'BEGIN { printf "%.3f", a / b }')")
      printf '  round %d: %s %s req/s, %s %s req/s (ratio %s)\n' "$r" "$ref_name" "$base_rps" "$name" "$1" \
        "${ratios[-1]}" >&2
    done
  }
  row "$label" "$ref_name" "$(median "${ref_rps[@]}")" "$(fmt_ms "$(median "${ref_p50[@]}")")" \
    "$(fmt_ms "$(median "${ref_p99[@]}")")" "" "$(median "${ref_cpu[@]}")"
  row "" "$name" "$(median "${rps[@]}")" "$(fmt_ms "$(median "${p50[@]}")")" \
    "$(fmt_ms "$(median "${p99[@]}")")" "$(median "${ratios[@]}")" "$(median "${cpu[@]}")"
  echo "    ($name warm-up from its start: ${warm%% *} req/s over $WARMUP s)" | tee -a "$SUMMARY"
  local total_refused total_errors
  total_refused=$(printf '%s\n' "${refused[@]}" | awk '{ s += $1 } END { print s + 0 }')
  total_errors=$(printf '%s\n' "${errors[@]}" | awk '{ s += $1 } END { print s + 0 }')
  if [ "$total_refused" -gt 0 ] || [ "$total_errors" -gt 0 ]; then
    echo "    ($name: $total_refused non-2xx answers, $total_errors socket errors in all rounds)" | tee -a "$SUMMARY"
  fi
}

# --- the run ----------------------------------------------------------------

{
  echo "Veltrap /check benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine: $(nproc) CPUs, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)," \
    "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg) at start"
  echo "wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, $ROUNDS alternating rounds per scenario after a ${WARMUP} s" \
    "warm-up of each fresh service, medians;" \
    "ratio: median of the per-round req/s ratios; cpu: server-side CPU microseconds per request"
  echo
} | tee "$SUMMARY"
row "scenario" "server" "req/s" "p50" "p99" "ratio" "cpu"

BASE_PORT=$(free_port)
start "$WORK" baseline "$BASELINE_BIN" "$BASE_PORT"
BASE_PID=$LAST_PID
wait_port "$BASE_PORT" "$BASE_PID" "$WORK/baseline.err"
BASE_URL=http://127.0.0.1:$BASE_PORT/check

# scenario NAME FEATURES LABEL MODE
scenario() {
  local port dir pid
  port=$(free_port)
  dir=$(service_dir "$1" "$2" "$port")
  start "$dir" service "$SERVICE_BIN"
  pid=$LAST_PID
  wait_port "$port" "$pid" "$dir/service.err"
  echo "scenario $1: $3" >&2
  compare "$3" baseline "$BASE_URL" "$BASE_PID" service "http://127.0.0.1:$port/check" "$pid" "$4"
  stop "$pid"
}

# nginx alone in front of a trivial site (the baseline server answering every
# path) vs the same with the service asked first through the project's
# auth_request snippet. The site is reached over kept-alive connections; the
# snippet's own proxy settings are used as they are.
nginx_scenario() {
  local port dir service_pid app_port app_pid ngx alone_port with_port nginx_pid workers site
  port=$(free_port)
  dir=$(service_dir nginx-service ', "enable_console_log": false' "$port")
  start "$dir" service "$SERVICE_BIN"
  service_pid=$LAST_PID
  wait_port "$port" "$service_pid" "$dir/service.err"
  app_port=$(free_port)
  start "$WORK" app "$BASELINE_BIN" "$app_port" "/.*"
  app_pid=$LAST_PID
  wait_port "$app_port" "$app_pid" "$WORK/app.err"
  ngx=$WORK/nginx
  mkdir -p "$ngx/tmp"
  alone_port=$(free_port)
  with_port=$(free_port)
  site='location / { proxy_pass http://app; proxy_http_version 1.1; proxy_set_header Connection ""; }'
  cat >"$ngx/nginx.conf" <<EOF
daemon off;
master_process on;
user root;
worker_processes $NGINX_WORKERS;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  # wrk names each visitor in X-Forwarded-For, so the service sees many addresses.
  set_real_ip_from 127.0.0.0/8;
  real_ip_header X-Forwarded-For;
  upstream veltrap { server 127.0.0.1:$port; keepalive 32; }
  upstream app { server 127.0.0.1:$app_port; keepalive 64; }
  server { listen 127.0.0.1:$alone_port; $site }
  server {
    listen 127.0.0.1:$with_port;
    include $ROOT/deploy/nginx/veltrap-check.conf;
    $site
  }
}
EOF
  start "$ngx" nginx "$NGINX" -e "$ngx/error.log" -p "$ngx" -c "$ngx/nginx.conf"
  nginx_pid=$LAST_PID
  wait_port "$alone_port" "$nginx_pid" "$ngx/error.log"
  wait_port "$with_port" "$nginx_pid" "$ngx/error.log"
  workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
  echo "scenario nginx: nginx alone vs nginx with the service" >&2
  compare "nginx auth_request ($NGINX_WORKERS workers), console log off" "nginx" \
    "http://127.0.0.1:$alone_port/" "$workers $app_pid" "+service" "http://127.0.0.1:$with_port/" \
    "$workers $app_pid $service_pid" site
  stop "$nginx_pid"
  stop "$app_pid"
  stop "$service_pid"
}

for s in $SCENARIOS; do
  case "$s" in
    a) scenario a ', "enable_console_log": false' "(a) console log off, clean visitors" clean ;;
    b) scenario b '' "(b) defaults (console on), stdout to a file" clean ;;
    c) scenario c ', "enable_console_log": false' "(c) mix with refusals, console log off" mix ;;
    nginx) nginx_scenario ;;
    *) echo "unknown scenario $s" >&2; exit 2 ;;
  esac
done

if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  cp "$WORK/wrk.log" "$SUMMARY" "$KEEP/"
fi
