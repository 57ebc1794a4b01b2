#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in a build folder of their own and runs each
# for a while, starting from its committed seeds (fuzz/corpus/<target>/). What a run finds
# beyond the seeds stays in the build folder (corpus/<target>/), so later runs go on from it;
# a crashing input is written to artifacts/<target>/ and fails the run. A unit may take up to a
# minute before it counts as hung, since a busy machine can stall a run for seconds.
#
#   scripts/run-fuzz.sh [--seconds N] [--build-dir DIR] [--parallel]
#
# Without clang's libFuzzer it says so and does nothing (exit 0).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
build_dir=build-fuzz
parallel=0
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        --build-dir) build_dir="$2"; shift 2 ;;
        --parallel) parallel=1; shift ;;
        *) echo "run-fuzz: unknown argument $1" >&2; exit 2 ;;
    esac
done

targets=(ws_message_fuzz record_json_fuzz request_body_fuzz request_head_fuzz)

if ! command -v clang++ >/dev/null 2>&1; then
    echo "run-fuzz: clang++ not found; the fuzz targets are skipped"
    exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
    echo "run-fuzz: clang++ has no libFuzzer (libclang-rt-dev); the fuzz targets are skipped"
    exit 0
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DKELMOR_FUZZ=ON >/dev/null
bash scripts/phase.sh "fuzz: build (within the fuzz step)" cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"

# The decoders read local times; a fixed zone keeps a run repeatable.
export TZ=UTC
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

run_one() {
    local target=$1
    local corpus="$build_dir/corpus/$target"
    local artifacts="$build_dir/artifacts/$target/"
    mkdir -p "$corpus" "$artifacts"
    "$build_dir/bin/$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "fuzz/corpus/$target" \
        >"$build_dir/$target.log" 2>&1
}

summary() {
    local target=$1 status=$2
    local log="$build_dir/$target.log"
    local runs cov ft
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    if [ "$status" -eq 0 ]; then
        echo "run-fuzz: $target ok: ${runs:-?} runs in ${seconds}s, coverage ${cov:-?} edges, ${ft:-?} features"
    else
        echo "run-fuzz: $target FAILED (exit $status); the input is in $build_dir/artifacts/$target/"
        grep -E -A30 '^==[0-9]+==ERROR|runtime error|deadly signal|uncaught|ABORT' "$log" | head -60 || tail -40 "$log"
    fi
}

statuses=()
pids=()
for t in "${targets[@]}"; do
    if [ "$parallel" -eq 1 ]; then
        run_one "$t" &
        pids+=($!)
    else
        status=0
        run_one "$t" || status=$?
        statuses+=("$status")
    fi
done
for pid in "${pids[@]}"; do
    status=0
    wait "$pid" || status=$?
    statuses+=("$status")
done
failed=0
for i in "${!targets[@]}"; do
    summary "${targets[$i]}" "${statuses[$i]}"
    [ "${statuses[$i]}" -eq 0 ] || failed=1
done
exit "$failed"
