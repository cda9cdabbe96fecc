#!/bin/sh
# Runs fuzz targets side by side for a fixed time and prints, per target,
# executions per second, coverage and what was found.
# Usage: fuzz/run.sh <fuzz build dir> <seconds> [target...]
set -u
build=$1
seconds=$2
shift 2
[ $# -gt 0 ] || set -- read gps jpeg_strip png_strip webp heif gif jxl audit
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/logs"

for t in "$@"; do
    seeds=$here/seeds/jpeg
    [ "$t" = png_strip ] && seeds=$here/seeds/png
    [ "$t" = webp ] && seeds=$here/seeds/webp
    [ "$t" = heif ] && seeds=$here/seeds/heif
    [ "$t" = gif ] && seeds=$here/seeds/gif
    [ "$t" = jxl ] && seeds=$here/seeds/jxl
    # The reads take every format.
    [ "$t" = read ] || [ "$t" = gps ] &&
        seeds="$here/seeds/jpeg $here/seeds/png $here/seeds/webp $here/seeds/heif $here/seeds/gif $here/seeds/jxl"
    [ "$t" = audit ] && seeds="$here/seeds/audit $here/seeds/png $here/seeds/webp $here/seeds/heif $here/seeds/gif $here/seeds/jxl"
    mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -dict="$here/photometa.dict" -artifact_prefix="$build/artifacts/$t/" \
        "$build/corpus/$t" $seeds "$here/../tests/crashers" >"$build/logs/$t.log" 2>&1 &
done
wait

status=0
for t in "$@"; do
    log=$build/logs/$t.log
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    cov=$(echo "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
    corp=$(echo "$last" | sed -n 's/.*corp: \([0-9]*\).*/\1/p')
    runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: //p' "$log")
    found=$(ls "$build/artifacts/$t" | wc -l)
    printf '%-11s %10s runs %8s exec/s  cov %5s  ft %6s  corpus %5s  findings %s\n' \
        "$t" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$found"
    if [ "$found" -gt 0 ]; then
        status=1
        grep -E 'invariant failed|ERROR: ' "$log" | head -3
        echo "  inputs in $build/artifacts/$t/: save each as a regression file in tests/crashers/"
    fi
done
exit $status
