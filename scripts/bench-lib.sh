# Helpers shared by the load scripts (sourced, not run): a temporary work
# directory, background processes stopped on exit, free loopback ports, and the
# nginx lines that keep its temporary files in the work directory, and the
# cores each side of a load comparison runs on.

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

nginx_temp_paths() {
  echo "client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;"
  echo "fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;"
}

# pin_cores N: each side of a load comparison gets N cores of its own: the proxy
# under test (scopegate or nginx, one after the other) N, the upstream N, wrk N. Both
# proxies then run on the same N cores, as N serving threads or N workers, and neither
# competes with the load it is measured under. The cores are the first 3N this script may
# run on (its CPU affinity), so a narrowed affinity is kept. With N = 0, or where the
# machine lacks 3N cores, or with BENCH_PIN=0, nothing is pinned and all share the machine
# (then the service runs a thread per core and nginx `worker_processes auto`).
# Sets pin_proxy, pin_upstream, pin_load (command prefixes) and proxy_workers.
read -r -a cores < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
pin_cores() {
  local n=$1
  if [ "${BENCH_PIN:-1}" != 0 ] && [ "$n" -gt 0 ] && [ "${#cores[@]}" -ge $((3 * n)) ]; then
    local list
    list() { local from=$1; local IFS=,; echo "${cores[*]:$from:$n}"; }
    pin_proxy=(taskset -c "$(list 0)")
    pin_upstream=(taskset -c "$(list "$n")")
    pin_load=(taskset -c "$(list $((2 * n)))")
    proxy_workers=$n
    return 0
  fi
  pin_proxy=()
  pin_upstream=()
  pin_load=()
  proxy_workers=auto
  [ "$n" -eq 0 ]  # pinning was asked for but the machine lacks the cores
}
# The default of the scripts: two cores each where the machine has six.
pin_cores 2 || true
