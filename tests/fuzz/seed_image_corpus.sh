#!/usr/bin/env bash
# Seeds for fuzz_image from the shared corpus: its first byte picks the
# decoder, so each file gets the byte of its kind in front.  Each small TIFF
# also seeds the merge: byte 5, then 128 (cut in the middle), then the file
# twice.
#   tests/fuzz/seed_image_corpus.sh ../shared/corpus seeds/
#   build-fuzz/tests/fuzz/fuzz_image -max_total_time=600 work/ seeds/
set -euo pipefail
corpus=${1:?corpus folder}
out=${2:?seed folder}
mkdir -p "$out"
i=0
while IFS= read -r -d '' f; do
  case "${f,,}" in
    *.bmp) s=0 ;; *.gif) s=1 ;; *.png) s=2 ;; *.jpg | *.jpeg) s=3 ;; *.tif | *.tiff) s=4 ;; *) continue ;;
  esac
  i=$((i + 1))
  { printf "\\x0$s"; cat "$f"; } > "$out/$i"
  if [ "$s" = 4 ] && [ "$(stat -c %s "$f")" -lt 100000 ]; then
    i=$((i + 1))
    { printf "\\x05\\x80"; cat "$f" "$f"; } > "$out/$i"
  fi
done < <(find "$corpus/bmp" "$corpus/gif" "$corpus/png" "$corpus/jpeg" "$corpus/tiff" -type f -size -300k -print0)
echo "$i seeds in $out"
