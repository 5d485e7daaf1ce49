#!/usr/bin/env bash
# A station's day, compressed: one `plxctl serve --http` on the 17 phones of
# examples/labs/station17.json while a lab script plugs, switches and pulls
# phones all along (through `plxctl lab`), client loops run commands and
# batches, and a page client reads /api/phones, /api/tree, /api/events and
# /api/stream. At the end it checks that the service's memory stayed flat,
# that its history told every lab change, that its threads and descriptors
# came back to their idle counts, and that it exits 0 on SIGTERM.
#
#   bash tools/soak.sh [MINUTES]     (default 10; "20s" for seconds)
#
# PLXCTL names the plxctl to soak (default build-linux/plxctl, which must
# have the station page). Prints a short report; exits 1 on a failed check.
set -uo pipefail

# All in one function: bash reads the whole of it before it runs, so an
# edit of this file during a run of ten minutes does not change the run.
main() {
cd "$(dirname "$0")/.." || exit 2
source_dir=$(pwd)

length=${1:-10}
if [[ $length =~ ^([0-9]+)s$ ]]; then
  seconds=${BASH_REMATCH[1]}
elif [[ $length =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  seconds=$(awk -v m="$length" 'BEGIN { printf "%d", m * 60 }')
else
  echo "usage: tools/soak.sh [MINUTES | SECONDSs]" >&2
  exit 2
fi
plxctl=${PLXCTL:-$source_dir/build-linux/plxctl}
[ -x "$plxctl" ] || { echo "soak: no plxctl at $plxctl (build first, or set PLXCTL)" >&2; exit 2; }
command -v curl >/dev/null || { echo "soak: needs curl" >&2; exit 2; }

# Memory: once warm (a minute in, or the first sample of a shorter run, or
# later the first sample with the history full) the service
# holds what it will hold, but for its history, which grows up to its bound
# of 10000 records (about 2.5 kB each as kept, measured; 4 kB allowed). The
# last sample may exceed the first warm one by 10 % and 4 MB (the
# allocator's slack) plus 4 kB for each record the history gained between
# them and still keeps, no more: one leaked allocation a command or a
# request grows past that in a run of minutes.
readonly kHistoryBound=10000
readonly kRecordKb=4
readonly kSlackKb=4096
readonly kMarginPercent=10
readonly kSampleSeconds=10

work=$(mktemp -d /tmp/plx_soak.XXXXXX)  # short: the socket's path is bounded
lab=$source_dir/examples/labs/station17.json
cp "$source_dir/examples/station.ini" "$work/plx_core.ini"
cp -r "$source_dir/examples/commands" "$work/commands"
stop_flag=$work/stop
failures=()
fail() { failures+=("$1"); }

cleanup() {
  touch "$stop_flag"
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [ ${#failures[@]} -eq 0 ] && rm -rf "$work"
}
trap cleanup EXIT

px() { "$plxctl" --dir "$work" "$@"; }

# The service, once it prints its page's address and its serving line.
# Two malloc arenas: with one for each of the many client threads, glibc
# keeps every arena's freed pages and VmRSS climbs for tens of minutes
# while the heap stays flat (measured: 10 MB peak heap while VmRSS rose
# from 45 to 55 MB after the history was full). Two keep VmRSS a measure
# of what the service holds.
MALLOC_ARENA_MAX=2 "$plxctl" --dir "$work" --lab "$lab" serve --http 127.0.0.1:0 \
  >"$work/serve.out" 2>"$work/serve.err" &
service=$!
for _ in $(seq 600); do
  grep -q "plxctl: serving the library of" "$work/serve.out" 2>/dev/null && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "plxctl: serving the library of" "$work/serve.out" 2>/dev/null; then
  echo "soak: the service did not start:" >&2
  cat "$work/serve.out" "$work/serve.err" >&2
  exit 1
fi
page=$(head -1 "$work/serve.out")
base=${page%%/\?token=*}
token=${page##*token=}
auth=(-H "Authorization: Bearer $token")

threads() { find "/proc/$service/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
fds() { find "/proc/$service/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$service/status" 2>/dev/null; }
# Idle: once a page request and a command have been served (what starts on
# first use has started) and the thread count holds between two looks.
curl -s -o /dev/null "${auth[@]}" "$base/api/phones" || true
"$plxctl" --dir "$work" list >/dev/null 2>&1 || true
idle_threads=$(threads)
for _ in $(seq 40); do
  sleep 0.5
  [ "$(threads)" -eq "$idle_threads" ] && break
  idle_threads=$(threads)
done
idle_fds=$(fds)

# The history from its first record, as a client that stays all day reads
# it; and the page's stream beside it.
"$plxctl" --dir "$work" --json watch --since 1 >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
curl -sN "${auth[@]}" "$base/api/stream" >"$work/stream.out" 2>/dev/null &
stream=$!

stopping() { [ -e "$stop_flag" ]; }

# The lab's changes, each logged once the lab told it ("ACTION PORT").
# The churned ports are the lab script's alone: no client switches them.
lab_script() {
  local n=0
  while ! stopping; do
    n=$((n + 1))
    local serial
    serial=$(printf 'SOAK-%05d' "$n")
    local steps=("plug 0.4 T5 2 $serial" "switch 0.1.1.1 5" "plug 0.1.3 Q7 2 Q$serial"
                 "pull 0.4" "switch 0.1.1.1 2" "pull 0.2.2.4" "pull 0.1.3"
                 "plug 0.2.2.4 Q7 2 Q7-S0016")
    for step in "${steps[@]}"; do
      read -r -a words <<<"$step"
      if px lab "${words[@]}" >>"$work/lab.out" 2>>"$work/lab.err"; then
        echo "${words[0]} ${words[1]}" >>"$work/lab.done"
      else
        echo "$step" >>"$work/lab.failed"
      fi
    done
  done
}

# Commands on the phones the lab leaves alone must succeed; batches may
# meet a phone that the lab takes away, but must end with their summary.
client_loop() {  # index
  local i=$1 round=0
  local phones=("0.1.1.2" "0.1.2.1" "0.2.1.2" "0.2.2.1")
  local phone=${phones[$((i % 4))]}
  while ! stopping; do
    round=$((round + 1))
    local single=("list" "tree" "info @$phone" "run @$phone 21 Version" "run @0.3 2 VERSION"
                  "read @$phone 21 --max 16 --timeout 200" "write @$phone 3 41540d")
    for words in "${single[@]}"; do
      # shellcheck disable=SC2086
      if px $words >/dev/null 2>>"$work/client$i.err"; then
        echo ok >>"$work/client$i.ok"
      else
        echo "$words: exit $?" >>"$work/client$i.failed"
      fi
    done
    local out
    out=$(px --json run --type 21 21 Version 2>>"$work/client$i.err")
    case $? in
      0 | 1) grep -q '"summary"' <<<"$out" && echo ok >>"$work/client$i.ok" ||
        echo "batch: no summary" >>"$work/client$i.failed" ;;
      *) echo "batch: exit $?" >>"$work/client$i.failed" ;;
    esac
  done
}

page_loop() {
  local since=0
  while ! stopping; do
    for route in /api/phones /api/tree "/api/events?since=$since"; do
      local status
      status=$(curl -s -o "$work/page.reply" -w '%{http_code}' "${auth[@]}" "$base$route")
      if [ "$status" = 200 ]; then
        echo ok >>"$work/page.ok"
      else
        echo "$route: HTTP $status" >>"$work/page.failed"
      fi
    done
    since=$(sed -n 's/.*"last":\([0-9]*\).*/\1/p' "$work/page.reply")
    since=${since:-0}
  done
}

# Each sample: VmRSS in kB, the history's last sequence and its oldest.
sample() {
  local reply
  reply=$(curl -s "${auth[@]}" "$base/api/events?since=999999999999")
  echo "$(rss_kb) $(sed -n 's/.*"last":\([0-9]*\).*/\1/p' <<<"$reply") $(
    sed -n 's/.*"oldest":\([0-9]*\).*/\1/p' <<<"$reply")" >>"$work/rss"
}
memory_sampler() {
  while ! stopping; do
    sample
    for _ in $(seq $((kSampleSeconds * 10))); do
      stopping && break
      sleep 0.1
    done
  done
}

# Every lab change told, in order, port by port: the lab's log against the
# watch's records grouped into changes (a phone's interfaces come one record
# each). The start's arrivals of the churned ports come first.
readonly churned='["0.4", "0.1.1.1", "0.1.3", "0.2.2.4"]'
expected_changes() {
  echo "0.1.1.1 arrival"
  echo "0.2.2.4 arrival"
  awk '{ if ($1 == "switch") { print $2, "removal"; print $2, "arrival" }
         else print $2, ($1 == "plug" ? "arrival" : "removal") }' "$work/lab.done" 2>/dev/null
}
told_changes() {
  python3 - "$work/watch.out" "$churned" <<'EOF'
import json, sys
ports = set(json.loads(sys.argv[2]))
last, seen = 0, {}
for line in open(sys.argv[1]):
    try:
        record = json.loads(line)
    except ValueError:
        break  # a line still being written
    if record["sequence"] <= last:
        print("out of order at", record["sequence"])
    last = record["sequence"]
    tid = record["tid"]
    key = (record["event"], record["id"])
    if tid in ports and seen.get(tid) != key:
        seen[tid] = key
        print(tid, record["event"])
EOF
}
by_port() { sort -s -k1,1; }

memory_sampler &
lab_script &
lab_pid=$!
loops=("$lab_pid")
for i in 0 1 2 3; do
  client_loop "$i" &
  loops+=($!)
done
page_loop &
loops+=($!)

start=$(date +%s)
while [ $(($(date +%s) - start)) -lt "$seconds" ]; do
  kill -0 "$service" 2>/dev/null || break
  sleep 1
done
sample
touch "$stop_flag"
wait "${loops[@]}" 2>/dev/null

# The watch has told the last changes once what it printed holds them all
# (a short wait: the loops have ended); then it ends, and the stream.
for _ in $(seq 300); do
  [ "$(told_changes | by_port)" = "$(expected_changes | by_port)" ] && break
  sleep 0.1
done
kill -INT "$watcher" 2>/dev/null
kill "$stream" 2>/dev/null
wait "$watcher" "$stream" 2>/dev/null

# --- the checks ------------------------------------------------------------

kill -0 "$service" 2>/dev/null || fail "the service ended before the SIGTERM"

# Memory.
mapfile -t samples <"$work/rss"
warm=$((seconds >= 300 ? 60 / kSampleSeconds : 1))
[ "$warm" -ge "${#samples[@]}" ] && warm=$((${#samples[@]} - 1))
# A history full already is the warmest start: from then on nothing grows.
for ((i = warm; i < ${#samples[@]} - 1; ++i)); do
  read -r _ _ oldest <<<"${samples[$i]}"
  if [ "${oldest:-1}" -gt 1 ]; then
    warm=$i
    break
  fi
done
read -r first_kb first_last _ <<<"${samples[$warm]}"
read -r last_kb last_last _ <<<"${samples[-1]}"
gained=$((last_last - first_last))
kept=$((kHistoryBound - first_last))
[ "$kept" -lt 0 ] && kept=0
[ "$gained" -gt "$kept" ] && gained=$kept
bound_kb=$((first_kb + first_kb * kMarginPercent / 100 + kSlackKb + gained * kRecordKb))
[ "$last_kb" -le "$bound_kb" ] || fail "memory grew: ${last_kb} kB, bound ${bound_kb} kB"

if [ "$(told_changes | by_port)" != "$(expected_changes | by_port)" ]; then
  fail "the history does not tell every lab change (see $work/told.txt, $work/expected.txt)"
  told_changes | by_port >"$work/told.txt"
  expected_changes | by_port >"$work/expected.txt"
fi
grep -q "no longer kept" "$work/watch.err" && fail "the watch lost records to the history's bound"
stream_events=$(grep -c '^id: ' "$work/stream.out")
stream_gaps=$(awk '/^id: / { if (last && $2 != last + 1) gaps++; last = $2 } END { print gaps + 0 }' \
  "$work/stream.out")
[ "$stream_events" -gt 0 ] || fail "the page's stream told nothing"
[ "$stream_gaps" -eq 0 ] || fail "the page's stream skipped records $stream_gaps times"

# Commands.
count() { cat "$@" 2>/dev/null | wc -l; }
commands_ok=$(count "$work"/client*.ok)
commands_failed=$(count "$work"/client*.failed)
page_ok=$(count "$work/page.ok")
page_failed=$(count "$work/page.failed")
lab_done=$(count "$work/lab.done")
lab_failed=$(count "$work/lab.failed")
[ "$commands_failed" -eq 0 ] || fail "$commands_failed client commands failed (see $work/client*.failed)"
[ "$page_failed" -eq 0 ] || fail "$page_failed page requests failed"
[ "$lab_failed" -eq 0 ] || fail "$lab_failed lab changes failed"
[ "$lab_done" -gt 0 ] || fail "no lab change was made"

# Threads and descriptors back to idle once every client has gone.
end_threads=$(threads)
end_fds=$(fds)
for _ in $(seq 300); do
  end_threads=$(threads)
  end_fds=$(fds)
  [ "$end_threads" -le "$idle_threads" ] && [ "$end_fds" -le "$idle_fds" ] && break
  sleep 0.1
done
[ "$end_threads" -le "$idle_threads" ] || fail "threads: $end_threads, $idle_threads idle"
[ "$end_fds" -le "$idle_fds" ] || fail "descriptors: $end_fds, $idle_fds idle"

# The stop.
kill -TERM "$service" 2>/dev/null
serve_status=timeout
for _ in $(seq 600); do
  if ! kill -0 "$service" 2>/dev/null; then
    wait "$service"
    serve_status=$?
    break
  fi
  sleep 0.1
done
[ "$serve_status" = 0 ] || fail "serve ended with $serve_status on SIGTERM"
[ -e "$work/plxctl.sock" ] && fail "the socket stayed after the stop"

echo "soak: $seconds s on $(basename "$lab")"
echo "  lab changes       $lab_done done, $lab_failed failed"
echo "  client commands   $commands_ok ok, $commands_failed failed"
echo "  page requests     $page_ok ok, $page_failed failed; stream $stream_events records, $stream_gaps gaps"
echo "  history           $(wc -l <"$work/watch.out") arrival and removal records told, $(
  expected_changes | wc -l) changes of the churned ports expected"
echo "  memory (VmRSS)    ${first_kb} kB warm (record $first_last), ${last_kb} kB at the end (record $last_last), bound ${bound_kb} kB, ${#samples[@]} samples"
echo "  threads           $idle_threads idle, $end_threads at the end"
echo "  descriptors       $idle_fds idle, $end_fds at the end"
echo "  serve on SIGTERM  exit $serve_status"
if [ ${#failures[@]} -gt 0 ]; then
  for failure in "${failures[@]}"; do echo "soak: FAILED: $failure" >&2; done
  echo "soak: the run's files stay in $work" >&2
  exit 1
fi
echo "soak: passed"
}

main "$@"
