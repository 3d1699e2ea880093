#!/usr/bin/env bash
# The video pipeline as the README gives it, for real: ffmpeg makes a short clip itself, the
# tool turns its frames into heatmaps, and ffmpeg stores them losslessly (FFV1 in NUT). Every
# stored frame must equal `quorvane render` of the same input frame, and none may be missing.
#
# usage: video_pipeline_test.sh QUORVANE CASCADE
set -euo pipefail
quorvane=$1 cascade=$2
if ! command -v ffmpeg > /dev/null; then
  echo "ffmpeg missing (scripts/install-deps test installs it)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
w=160 h=120 rate=10 seconds=3
frames=$((rate * seconds))
clip=(-f lavfi -i "testsrc2=size=${w}x${h}:rate=$rate" -t "$seconds")
ff=(ffmpeg -hide_banner -loglevel error -nostdin)

set -o pipefail
"${ff[@]}" "${clip[@]}" -f rawvideo -pix_fmt rgb24 - |
  "$quorvane" stream --quiet --cascade "$cascade" --size "${w}x$h" --jobs 3 |
  "${ff[@]}" -f rawvideo -pix_fmt rgb24 -s "${w}x$h" -framerate "$rate" -i - -c:v ffv1 \
    "$work/heat.nut"

# The same input frames as pictures, each rendered on its own.
mkdir "$work/in" "$work/out"
"${ff[@]}" "${clip[@]}" "$work/in/%03d.png"
"$quorvane" render --quiet --cascade "$cascade" "$work"/in/*.png --out-dir "$work/out"

"${ff[@]}" -i "$work/heat.nut" -f rawvideo -pix_fmt rgb24 "$work/stored.rgb"
"${ff[@]}" -i "$work/out/%03d.png" -f rawvideo -pix_fmt rgb24 "$work/rendered.rgb"

frame_bytes=$((3 * w * h))
stored=$(( $(stat -c %s "$work/stored.rgb") / frame_bytes ))
rendered=$(( $(stat -c %s "$work/rendered.rgb") / frame_bytes ))
if [[ $stored -ne $frames || $rendered -ne $frames ]]; then
  echo "expected $frames frames; the stored video has $stored, the renders $rendered" >&2
  exit 1
fi
for ((i = 0; i < frames; i++)); do
  if ! cmp -s <(tail -c +$((i * frame_bytes + 1)) "$work/stored.rgb" | head -c $frame_bytes) \
              <(tail -c +$((i * frame_bytes + 1)) "$work/rendered.rgb" | head -c $frame_bytes); then
    echo "frame $((i + 1)) of the video differs from its render" >&2
    exit 1
  fi
done
echo "video pipeline: $frames frames, each equal to its render"
