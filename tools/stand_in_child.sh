#!/bin/sh
# Stand-in child program for the tests of the child-process spawner and of the VAZUD training
# and preview jobs (run as: /bin/sh stand_in_child.sh [args...]).
# The scenario comes from STAND_IN_SCENARIO (default "lines"); further knobs:
#   STAND_IN_LINES  number of lines (lines: 3, flood and preview_flood: 100000)
#   STAND_IN_EXIT   exit code (lines, train, train_bad_auc, preview; default 0)
#   STAND_IN_SLEEP  seconds a sleeping process sleeps (default 60)
#   STAND_IN_PIDS   file that receives "<own pid> <grandchild pid>" (process-tree scenarios)
#   STAND_IN_MARK   file the lingering grandchild writes when it gets SIGTERM (linger)
#   STAND_IN_DUMP   folder that receives args (NUL-separated, $0 first), environ, cwd (dump)
#   STAND_IN_HOLD   file the dump scenario waits for (at most 60 s) before it exits, so a test
#                   can look at the job while its child still runs
scenario=${STAND_IN_SCENARIO:-lines}
code=${STAND_IN_EXIT:-0}
nap=${STAND_IN_SLEEP:-60}

# Written whole and renamed, so a test that polls for the file never reads half of it.
write_pids() {
  if [ -n "$STAND_IN_PIDS" ]; then
    printf '%s %s\n' "$$" "$1" > "$STAND_IN_PIDS.tmp" && mv "$STAND_IN_PIDS.tmp" "$STAND_IN_PIDS"
  fi
}

# A valid 1x1 grey PNG.
png() {
  printf '\211\120\116\107\015\012\032\012\000\000\000\015\111\110\104\122\000\000\000\001\000\000\000\001\010\000\000\000\000\072\176\233\125\000\000\000\012\111\104\101\124\170\234\143\150\000\000\000\202\000\201\167\315\162\266\000\000\000\000\111\105\116\104\256\102\140\202' > "$1"
}

case "$scenario" in
silent)
  exit 0
  ;;
lines)
  n=${STAND_IN_LINES:-3}
  i=1
  while [ "$i" -le "$n" ]; do
    echo "line $i"
    i=$((i + 1))
  done
  exit "$code"
  ;;
badutf8)
  # an invalid byte inside a line, a cut-off euro sign, then valid two-byte text
  printf 'ok\n'
  printf 'a\377b\n'
  printf '\342\202\n'
  printf 'caf\303\251\n'
  exit 0
  ;;
endings)
  # LF, CR LF, lone CR; then a CR and an LF in separate writes (one ending), a CR followed
  # later by text (two lines), and a last line without an ending
  printf 'lf\ncrlf\r\ncr\rsplit-crlf\r'
  sleep 0.2
  printf '\nsplit-cr\r'
  sleep 0.2
  printf 'after\r\ntail'
  exit 0
  ;;
stderr)
  echo "out 1"
  echo "err 2" >&2
  echo "out 3"
  echo "err 4" >&2
  exit 0
  ;;
longline)
  # one line of 3 MiB and a little more: 314573 times "a é € 😀" (1+2+3+4 bytes), then "end"
  yes "$(printf 'a\303\251\342\202\254\360\237\230\200')" | head -n 314573 | tr -d '\n'
  printf '\nend\n'
  exit 0
  ;;
flood)
  exec seq 1 "${STAND_IN_LINES:-100000}"
  ;;
train | train_bad_auc)
  echo "loading training data"
  echo "[VAZUD-TRAIN] BEGIN: start"
  echo "[VAZUD-TRAIN] struct: start"
  if [ "$scenario" = train_bad_auc ]; then
    echo "[VAZUD-TRAIN] struct: Intermediate image auc: 1.2.3"
    echo "still running"
    exit "$code"
  fi
  echo "[VAZUD-TRAIN] struct: step 0/100"
  echo "[VAZUD-TRAIN] struct: step 50/100 loss 0.031"
  echo "[VAZUD-TRAIN] struct: Intermediate image auc: 97.53 img 95.10 maha 88.00"
  echo "[VAZUD-TRAIN] struct: step 100/100 loss 0.020"
  echo "[VAZUD-TRAIN] struct: done"
  echo "[VAZUD-TRAIN] logic: start"
  echo "[VAZUD-TRAIN] logic: all 97.5, img 96.0, maha 90.25"
  echo "[VAZUD-TRAIN] logic: done"
  echo "[VAZUD-TRAIN] assemble: start"
  echo "[VAZUD-TRAIN] DONE: done"
  exit "$code"
  ;;
train_bad_auc_hold)
  # a report the parser refuses from a training that goes on: the leader and its sleeping
  # grandchild both ignore SIGTERM (the ignore is inherited)
  trap '' TERM
  sleep "$nap" &
  write_pids "$!"
  echo "[VAZUD-TRAIN] struct: start"
  echo "[VAZUD-TRAIN] struct: Intermediate image auc: 1.2.3"
  echo "still training"
  wait
  ;;
preview)
  out=""
  prev=""
  for a in "$@"; do
    [ "$prev" = "--out_dir" ] && out=$a
    prev=$a
  done
  if [ -z "$out" ]; then
    echo "stand_in_child: no --out_dir given" >&2
    exit 2
  fi
  echo "[PREVIEW] STAGE full"
  echo "[PL-PROG] grounding 1/2"
  echo "[PL-PROG] grounding 2/2"
  echo "[PL-PROG] segmentation 1/2"
  echo "[PL-PROG] segmentation 2/2"
  echo "[PREVIEW] STAGE recluster"
  echo "[PREVIEW] STAGE assemble"
  mkdir -p "$out"
  # sample 0 has all three pictures, sample 1 no "_sam"
  png "$out/0_orig.png"
  png "$out/0_sam.png"
  png "$out/0_cluster.png"
  echo "[PREVIEW] sample 1/2"
  png "$out/1_orig.png"
  png "$out/1_cluster.png"
  echo "[PREVIEW] sample 2/2"
  echo '[PREVIEW-RESULT] {"num_classes": 2}'
  exit "$code"
  ;;
preview_flood)
  # preview protocol lines as fast as the pipe takes them: progress, a stage, plain log, samples
  yes "$(printf '[PL-PROG] grounding 3/20\n[PREVIEW] STAGE full\nloading weights from cache\n[PREVIEW] sample 2/9')" |
    head -n "${STAND_IN_LINES:-100000}"
  exit 0
  ;;
sleep)
  echo ready
  exec sleep "$nap"
  ;;
grandchild)
  # leader and grandchild both end on SIGTERM
  sleep "$nap" &
  write_pids "$!"
  echo ready
  wait
  ;;
ignore_term)
  # leader ignores SIGTERM, and so does its sleeping grandchild (the ignore is inherited)
  trap '' TERM
  sleep "$nap" &
  write_pids "$!"
  echo ready
  wait
  ;;
die_on_term)
  # the leader dies on SIGTERM while its grandchild ignores it; the ignore is set before the
  # fork (and inherited), so no SIGTERM can reach the grandchild before it holds
  trap '' TERM
  sleep "$nap" &
  trap - TERM
  write_pids "$!"
  echo ready
  wait
  ;;
linger)
  # the leader exits at once; its grandchild stays (at most 60 s) and notes a SIGTERM
  (
    trap 'echo term > "$STAND_IN_MARK"; exit 0' TERM
    i=0
    while [ "$i" -lt 600 ]; do
      sleep 0.1
      i=$((i + 1))
    done
  ) > /dev/null 2>&1 &
  write_pids "$!"
  exit 0
  ;;
dump)
  printf '%s\0' "$0" "$@" > "$STAND_IN_DUMP/args"
  cat "/proc/$$/environ" > "$STAND_IN_DUMP/environ"
  pwd -P > "$STAND_IN_DUMP/cwd"
  if [ -n "$STAND_IN_HOLD" ]; then
    i=0
    while [ ! -e "$STAND_IN_HOLD" ] && [ "$i" -lt 600 ]; do
      sleep 0.1
      i=$((i + 1))
    done
  fi
  exit 0
  ;;
*)
  echo "stand_in_child: unknown scenario '$scenario'" >&2
  exit 64
  ;;
esac
