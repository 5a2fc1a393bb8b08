#!/bin/sh
# Runs one fuzzer for a bounded time from the seed corpus in the repo.
# New inputs go to a work folder, never into the repo; an input that fails
# is kept in the artifacts folder and the script fails.
#
#   run.sh FUZZER SEED_DIR SECONDS WORK_DIR
set -eu
fuzzer=$1 seeds=$2 seconds=$3 work=$4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" "$work/corpus" "$seeds" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/"
