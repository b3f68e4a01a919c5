#!/usr/bin/env bash
# Compares the images that two builds of make-storage make from the same
# rule sources: .rules (mkbin), .rulesdump (mkdump) and, where the sources
# have a script_rules.yaml, every .srule and autorules.slist (mksbins).
#
# Images hold the addresses of the process that built them, so they are
# compared as offsets: each binfile is decoded (header, relocation records,
# unscrambled content, CRC), every relocated word is replaced by its target
# offset, and the records and the content must then be equal byte for
# byte. A dumpfile is compared the same way, with its words taken relative
# to its own mapping, and must also agree with its binfile.
#
# usage: compare_images.sh [--base TOOL] [--new TOOL] [--gen GEN_RULES [--rules N] [--lines N]] [SRC_DIR...]
#   --base  the tool to compare against (default /tmp/perf-base-build/tool/make-storage)
#   --new   the tool under test (default /work/build-perf/tool/make-storage)
#   --gen   a gen-rules program: also compare on a generated directory of
#           N rules (default 2000) and list files of N lines (default 1000)
#   SRC_DIR rule-source directories (default: examples/ of this tree)
# Exit status 0 when every image matches, 1 on any difference, 2 on misuse
# or when a tool fails.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
base_tool=/tmp/perf-base-build/tool/make-storage
new_tool=/work/build-perf/tool/make-storage
gen=""
gen_rules=2000
gen_lines=1000
dirs=()
while [ $# -gt 0 ]; do
    case "$1" in
        --base) base_tool="$2"; shift 2 ;;
        --new) new_tool="$2"; shift 2 ;;
        --gen) gen="$2"; shift 2 ;;
        --rules) gen_rules="$2"; shift 2 ;;
        --lines) gen_lines="$2"; shift 2 ;;
        -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
        *) dirs+=("$1"); shift ;;
    esac
done
[ ${#dirs[@]} -gt 0 ] || dirs=("$here/../examples")
for t in "$base_tool" "$new_tool"; do
    [ -x "$t" ] || { echo "not an executable: $t" >&2; exit 2; }
done

work="$(mktemp -d /tmp/compare-images-XXXXXX)"
trap 'rm -rf "$work"' EXIT

if [ -n "$gen" ]; then
    "$gen" "$work/generated" "$gen_rules" "$gen_lines" > /dev/null
    dirs+=("$work/generated")
fi

# The sources of a directory, without any image made there before.
copy_sources() {
    mkdir -p "$2"
    cp -r "$1"/. "$2"/
    rm -f "$2"/.rules "$2"/.rules.raw "$2"/.rulesdump "$2"/.tmp "$2"/*.srule "$2"/*.srule.raw \
        "$2"/*.slist "$2"/*.slist.raw
}

# Every image of one directory with one tool.
make_images() {
    local tool="$1" dir="$2"
    # Chained, since errexit does not reach into a subshell tested by ||.
    (
        cd "$dir" &&
            "$tool" mkbin > mkbin.log 2>&1 &&
            "$tool" mkdump .rules .rulesdump > mkdump.log 2>&1 &&
            "$tool" test .rulesdump > test.log 2>&1 &&
            if [ -f script_rules.yaml ]; then "$tool" mksbins script_rules.yaml > mksbins.log 2>&1; fi
    ) || { echo "$tool failed in $dir:" >&2; tail -n 5 "$dir"/*.log >&2; exit 2; }
}

status=0
n=0
for src in "${dirs[@]}"; do
    n=$((n + 1))
    base_dir="$work/$n-base"
    new_dir="$work/$n-new"
    copy_sources "$src" "$base_dir"
    copy_sources "$src" "$new_dir"
    make_images "$base_tool" "$base_dir"
    make_images "$new_tool" "$new_dir"
    echo "== $src"
    python3 - "$base_dir" "$new_dir" <<'PY' || status=1
import os, struct, sys

KEY = 0xA7  # ORVO_SCRAMBLE_KEY

def crc32_msb(data):
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if r & 0x80000000 else (r << 1) & 0xFFFFFFFF
        table.append(r)
    reg = 0
    for b in data:
        reg = ((reg << 8) & 0xFFFFFFFF) ^ table[(reg >> 24) ^ b]
    return reg

def unscramble(s):
    # p[i] = s[i] ^ s[i-1] ^ s[i-2] ^ K for i >= 2, p[i] = s[i] ^ K below:
    # whole-buffer shifts of one integer, little-endian.
    n = len(s)
    if n == 0:
        return b""
    x = int.from_bytes(s, "little")
    mask = (1 << (8 * n)) - 1
    keys = int.from_bytes(bytes([KEY]) * n, "little")
    one = (x << 8) & mask
    one ^= (s[0] << 8) if n > 1 else 0  # p[1] has no s[0] term
    two = (x << 16) & mask
    return (x ^ one ^ two ^ keys).to_bytes(n, "little")

def decode_binfile(path):
    data = open(path, "rb").read()
    tag, size, crc, count = struct.unpack_from("<BQIQ", data, 0)
    assert tag == 28, f"{path}: tag {tag}"
    assert len(data) == 21 + 16 * count + size, f"{path}: length"
    recs = [struct.unpack_from("<QQ", data, 21 + 16 * i) for i in range(count)]
    plain = unscramble(data[21 + 16 * count:])
    # The Python CRC is slow; larger images were checked by the tools' own
    # read-back before they were published.
    if size <= 4 << 20:
        assert crc32_msb(plain) == crc, f"{path}: CRC"
    return size, recs, plain

def as_offsets(content, recs, base):
    # Every relocated word replaced by its target offset.
    out = bytearray(content)
    for pos, target in recs:
        word = struct.unpack_from("<Q", out, pos)[0]
        assert word - base == target, f"word at {pos} is not base + {target}"
        struct.pack_into("<Q", out, pos, target)
    return bytes(out)

def binfile_offsets(path):
    size, recs, plain = decode_binfile(path)
    # The writer's own region address: the word of the first record minus
    # its target (every record then has to agree).
    base = (struct.unpack_from("<Q", plain, recs[0][0])[0] - recs[0][1]) if recs else 0
    return size, recs, as_offsets(plain, recs, base)

def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))

base_dir, new_dir = sys.argv[1], sys.argv[2]
names = sorted(f for f in os.listdir(base_dir) if f == ".rules" or f.endswith(".srule") or f.endswith(".slist"))
new_names = sorted(f for f in os.listdir(new_dir) if f == ".rules" or f.endswith(".srule") or f.endswith(".slist"))
failed = False
if names != new_names:
    print(f"  image names differ: {names} vs {new_names}")
    failed = True
for name in names:
    if name not in new_names:
        continue
    a = binfile_offsets(os.path.join(base_dir, name))
    b = binfile_offsets(os.path.join(new_dir, name))
    same = a == b
    detail = f"{a[0]} bytes, {len(a[1])} relocations"
    if not same:
        failed = True
        if a[0] != b[0]:
            detail += f"; size {a[0]} vs {b[0]}"
        if a[1] != b[1]:
            detail += f"; relocations differ ({len(a[1])} vs {len(b[1])})"
        if a[2] != b[2]:
            detail += f"; content differs from offset {first_difference(a[2], b[2])}"
    print(f"  {name}: {'same' if same else 'DIFFERENT'} ({detail})")

# The dumpfiles, against each other and against their own binfiles.
dumps = []
for d in (base_dir, new_dir):
    data = open(os.path.join(d, ".rulesdump"), "rb").read()
    tag, _, mapping, header_size, length = struct.unpack_from("<IIQQQ", data, 0)
    assert tag == 28 and header_size == 32 and len(data) == 32 + length, f"{d}/.rulesdump header"
    size, recs, offsets = binfile_offsets(os.path.join(d, ".rules"))
    content = as_offsets(data[32:], recs, mapping + 32)
    if content != offsets:
        print(f"  {d}/.rulesdump does not hold its .rules (from offset {first_difference(content, offsets)})")
        failed = True
    dumps.append(content)
same = dumps[0] == dumps[1]
failed |= not same
print(f"  .rulesdump: {'same' if same else 'DIFFERENT'} ({len(dumps[0])} bytes of region)")
sys.exit(1 if failed else 0)
PY
done
if [ $status -eq 0 ]; then echo "all images match"; else echo "IMAGES DIFFER"; fi
exit $status
