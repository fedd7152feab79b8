#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer and UBSan, in a build folder of their
# own) and runs every target for SECONDS. Each run first replays the checked-in corpus fuzz/corpus/<target>/
# as regression inputs, then grows a corpus in a scratch folder (never in the checkout).
#
#   bash scripts/fuzz.sh SECONDS [TARGET...]     (TARGET: pop3_server, tokenizer, ...; default all)
#
# FUZZ_BUILD_DIR: the build folder (default build-fuzz); the grown corpora are in its corpus/, crashes and
# logs in its findings/. FUZZ_JOBS: how many targets run at once (default 1). FUZZ_SEED: libFuzzer's seed
# (default: a new one each run), fixed by the tests so that a run explores the same inputs each time. Exits
# non-zero when a target crashes or a check in it fails; the input that did it is then in findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
    echo "usage: $0 SECONDS [TARGET...]" >&2
    exit 2
fi
seconds=$1
shift
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-1}
seed_option=()
if [ -n "${FUZZ_SEED:-}" ]; then seed_option=(-seed="$FUZZ_SEED"); fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(pop3_server pop3_client message_header tokenizer message_text registry list_service reply oauth_redirect
        capa_sasl listd_request imap_response)
fi

bash scripts/install-deps.sh
CC=clang-15 CXX=clang++-15 cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=OFF -DVARNOK_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzzers

export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-15/bin/llvm-symbolizer
# Leaks of the system's libraries themselves are not findings (fuzz/lsan-suppressions.txt says which). The
# system's libraries have no frame pointers: only the slow unwinder sees through them to the library that leaked.
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
mkdir -p "$build/findings"

# What one input may cost. The readers of mail must take time in proportion to their input: they get inputs up
# to 128 KiB, at which a cost that grows with the square of the input takes from several seconds to minutes of
# CPU under the sanitizers, where a linear one takes milliseconds. The time-out counts wall-clock time, so it
# leaves room for a machine shared with other work. An input that takes longer, or a run that holds more
# memory, fails the target as a crash does.
limits() {
    case $1 in
        tokenizer | message_header | message_text) echo "-timeout=10 -max_len=131072 -rss_limit_mb=1024" ;;
        *) echo "-timeout=60 -rss_limit_mb=2048" ;;
    esac
}

run_target() {
    local target=$1
    local scratch="$build/corpus/$target"
    mkdir -p "$scratch"
    local limit_options
    read -r -a limit_options <<<"$(limits "$target")"
    # The scratch folder comes first: libFuzzer writes what it finds there, and only reads the checked-in one.
    if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" "${limit_options[@]}" -print_final_stats=1 "${seed_option[@]}" \
        -dict="fuzz/dict/$target.dict" -artifact_prefix="$build/findings/$target-" \
        "$scratch" "fuzz/corpus/$target" >"$build/findings/$target.log" 2>&1; then
        local stats
        stats=$(grep -E '^#[0-9]+.*(DONE|INITED)' "$build/findings/$target.log" | tail -1 | awk '{print $1 " runs,", $3, $4, $5, $6}')
        echo "fuzz $target: passed (${stats#\#})"
    else
        echo "fuzz $target: FAILED, see $build/findings/$target.log"
        grep -E 'fuzz check failed|ERROR|SUMMARY|Test unit written|timeout' "$build/findings/$target.log" | head -5
        return 1
    fi
}

passed=0
failed=0
running=0
# Counts the target that ends next.
reap() {
    if wait -n; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    running=$((running - 1))
}
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then reap; fi
    run_target "$target" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do reap; done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
