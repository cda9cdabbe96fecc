#!/bin/sh
# Makes the real-photo seeds: small images from ImageMagick with the metadata
# a camera or phone writes, added by exiftool. The output is committed; rerun
# this only to change it. Usage: fuzz/make_photos.sh [seeds dir]
set -eu
seeds=${1:-$(dirname "$0")/seeds}
convert=/usr/bin/convert
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

camera="-Make=Canon -Model=Canon_EOS_5D_Mark_IV -Software=Firmware_1.1.0 -Orientation#=6
  -DateTimeOriginal=2024:05:01_12:34:56 -ModifyDate=2024:05:01_12:34:56 -Artist=Someone
  -ExposureTime=1/200 -FNumber=5.6 -ISO=400 -ExifImageWidth=32 -ExifImageHeight=24
  -GPSLatitude=35.6895 -GPSLatitudeRef=N -GPSLongitude=139.6917 -GPSLongitudeRef=E
  -GPSAltitude=40.5 -GPSAltitudeRef=0 -GPSTimeStamp=03:34:56 -GPSDateStamp=2024:05:01"
# Values are written with underscores for spaces, so that the lists above
# split into arguments; each argument gets its spaces back here.
tags() {
    file=$1; shift
    set -- $(printf '%s\n' "$@")
    args=""
    for a in "$@"; do args="$args
$(printf '%s' "$a" | tr '_' ' ')"; done
    printf '%s\n' "$args" | sed '/^$/d' > "$work/args"
    exiftool -q -q -overwrite_original -@ "$work/args" "$file"
}

mkdir -p "$seeds/jpeg" "$seeds/png" "$seeds/heif"

$convert -size 32x24 gradient:red-blue -quality 60 "$work/a.jpg"
tags "$work/a.jpg" -ExifByteOrder=II $camera
cp "$work/a.jpg" "$seeds/jpeg/photo-camera-ii.jpg"

$convert -size 32x24 plasma:fractal -seed 1 -quality 60 "$work/b.jpg" 2>/dev/null ||
    $convert -size 32x24 gradient:green-yellow -quality 60 "$work/b.jpg"
tags "$work/b.jpg" -ExifByteOrder=MM $camera -GPSLatitudeRef=S -GPSLongitudeRef=W -GPSAltitudeRef=1
cp "$work/b.jpg" "$seeds/jpeg/photo-camera-mm.jpg"

# A thumbnail in IFD1, XMP, IPTC and a comment beside the EXIF segment.
$convert -size 8x6 gradient:white-black -quality 50 "$work/thumb.jpg"
$convert -size 32x24 gradient:yellow-purple -interlace Plane -quality 60 "$work/c.jpg"
tags "$work/c.jpg" $camera -XMP:Creator=Someone -IPTC:City=Tokyo -Comment=made_for_fuzzing
exiftool -q -q -overwrite_original "-ThumbnailImage<=$work/thumb.jpg" "$work/c.jpg"
cp "$work/c.jpg" "$seeds/jpeg/photo-progressive-thumbnail.jpg"

# A phone-like file: no device names, position only.
$convert -size 24x32 gradient:blue-white -quality 60 "$work/d.jpg"
tags "$work/d.jpg" -GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E
cp "$work/d.jpg" "$seeds/jpeg/photo-gps-only.jpg"

# PNGs with text chunks (ImageMagick writes tEXt), XMP (iTXt) and EXIF (eXIf).
$convert -size 16x12 gradient:red-green "$work/e.png"
tags "$work/e.png" -PNG:Comment=hello -XMP:Creator=Someone $camera
cp "$work/e.png" "$seeds/png/photo-text-xmp-exif.png"
$convert -size 16x12 gradient:black-white -define png:exclude-chunks=date,time "$work/f.png"
cp "$work/f.png" "$seeds/png/photo-plain.png"

# WebPs from cwebp and img2webp (lossy, lossless with alpha, animated), with
# EXIF and XMP chunks written by exiftool.
mkdir -p "$seeds/webp"
$convert -size 16x12 gradient:red-blue "$work/g.png"
$convert -size 16x12 gradient:green-white -alpha set -channel A -evaluate set 50% "$work/h.png"
cwebp -quiet "$work/g.png" -o "$work/lossy.webp"
cwebp -quiet -lossless "$work/h.png" -o "$work/alpha.webp"
img2webp -loop 0 "$work/g.png" "$work/h.png" -o "$work/animated.webp" >/dev/null 2>&1
for w in lossy alpha animated; do
    tags "$work/$w.webp" -XMP:Creator=Someone $camera
    cp "$work/$w.webp" "$seeds/webp/photo-$w.webp"
done

# A phone-like HEIC and an AVIF from libheif, with the camera's tags and XMP.
$convert -size 16x12 gradient:red-blue -type TrueColor "PNG24:$work/g.png"
heif-enc -q 50 "$work/g.png" -o "$work/g.heic" >/dev/null
heif-enc -q 50 -A "$work/g.png" -o "$work/g.avif" >/dev/null
tags "$work/g.heic" $camera -XMP:Creator=Someone
tags "$work/g.avif" $camera -XMP:Creator=Someone
cp "$work/g.heic" "$seeds/heif/photo-camera.heic"
cp "$work/g.avif" "$seeds/heif/photo-camera.avif"

# An animated GIF from gifsicle with a comment and XMP written by exiftool;
# JPEG XL files from cjxl: a JPEG recompressed (its Exif and XMP in Brotli-
# compressed boxes), and a lossy one given plain Exif and XMP boxes.
mkdir -p "$seeds/gif" "$seeds/jxl"
$convert -size 16x12 gradient:red-blue "$work/i.gif"
$convert -size 16x12 gradient:green-blue "$work/j.gif"
gifsicle -w --loopcount=forever "$work/i.gif" "$work/j.gif" -o "$work/animated.gif"
exiftool -q -q -overwrite_original -XMP:GPSLatitude=35.6895 -XMP:City=Tokyo -Comment=hello \
    "$work/animated.gif"
cp "$work/animated.gif" "$seeds/gif/photo-animated.gif"
$convert -size 16x12 gradient:red-blue -quality 60 "$work/k.jpg"
tags "$work/k.jpg" $camera -XMP:Creator=Someone
cjxl "$work/k.jpg" "$work/compressed.jxl" >/dev/null 2>&1
cjxl --lossless_jpeg=0 --container=1 "$work/k.jpg" "$work/plain.jxl" >/dev/null 2>&1
exiftool -q -q -overwrite_original -tagsfromfile "$work/k.jpg" -exif:all -xmp:all "$work/plain.jxl"
cp "$work/compressed.jxl" "$seeds/jxl/photo-compressed.jxl"
cp "$work/plain.jxl" "$seeds/jxl/photo-plain.jxl"
