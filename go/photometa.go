// Package photometa reads and removes photo metadata (EXIF, GPS, device
// names) from JPEG, PNG, WebP, HEIF and AVIF files through the photometa
// host library (libphotometa_host.so.1), found with pkg-config.
//
// Every function may run in any number of goroutines at once: nothing is
// shared between calls, and every result is copied into Go memory before
// the call returns. Errors are *Error values that wrap the library's Status,
// so errors.Is(err, photometa.NotFound) and errors.Is(err, fs.ErrNotExist)
// both hold for a missing file. An error never holds the photo's content.
package photometa

/*
#cgo pkg-config: photometa_host
#include <stdlib.h>
#include <photometa_host.h>
*/
import "C"

import (
	"encoding/json"
	"fmt"
	"io"
	"io/fs"
	"unsafe"
)

// MaxFileSize is the most the library loads of one file (64 MiB).
const MaxFileSize = 64 << 20

// Level says how much metadata Strip removes.
type Level int

const (
	LevelAll       Level = 0 // every EXIF block
	LevelGPS       Level = 1 // every GPS pointer and directory
	LevelGPSDevice Level = 2 // as LevelGPS, and the device's names
	LevelPrivate   Level = 3 // only what shows the photo is kept
)

// Status is what a call of the library did; the values are the C header's.
type Status int

const (
	OK                Status = 0
	NotFound          Status = 1
	PermissionDenied  Status = 2
	IsDirectory       Status = 3
	NotRegularFile    Status = 4
	EmptyFile         Status = 5
	TooLarge          Status = 6
	UnsupportedFormat Status = 7
	Damaged           Status = 8
	Unproved          Status = 9
	Exists            Status = 10
	InvalidArgument   Status = 11
	OutOfMemory       Status = 12
	IOError           Status = 13
	NoSpace           Status = 14
	TooManyOpenFiles  Status = 15
	Changed           Status = 16
)

// Error is the status in the library's words: "no such file", ...
func (s Status) Error() string { return C.GoString(C.photometa_status_text(C.int(s))) }

// Is lets a status stand for the io/fs error of the same meaning.
func (s Status) Is(target error) bool {
	switch target {
	case fs.ErrNotExist:
		return s == NotFound
	case fs.ErrPermission:
		return s == PermissionDenied
	case fs.ErrExist:
		return s == Exists
	}
	return false
}

// Error is a failed call: the operation, the path (empty for data) and the status.
type Error struct {
	Op     string // "read", "hasgps", "strip", "audit"
	Path   string
	Status Status
}

func (e *Error) Error() string {
	if e.Path == "" {
		return fmt.Sprintf("photometa %s: %v", e.Op, e.Status)
	}
	return fmt.Sprintf("photometa %s %s: %v", e.Op, e.Path, e.Status)
}

// Unwrap gives the status, for errors.Is and errors.As.
func (e *Error) Unwrap() error { return e.Status }

func failed(op, path string, s C.photometa_status) error {
	if s == C.PHOTOMETA_OK {
		return nil
	}
	return &Error{Op: op, Path: path, Status: Status(s)}
}

// Summary is the EXIF summary of a photo; absent fields stay zero (the
// pointers nil).
type Summary struct {
	Make        string   `json:"make,omitempty"`
	Model       string   `json:"model,omitempty"`
	DateTime    string   `json:"datetime,omitempty"`
	GPSLat      *float64 `json:"gps_lat,omitempty"`
	GPSLon      *float64 `json:"gps_lon,omitempty"`
	GPSAlt      *float64 `json:"gps_alt,omitempty"`
	Width       int      `json:"width,omitempty"`
	Height      int      `json:"height,omitempty"`
	Orientation int      `json:"orientation,omitempty"`
	Software    string   `json:"software,omitempty"`
}

// Finding is one thing the audit found that can locate or identify the owner.
type Finding struct {
	Category string `json:"category"` // location, device, time, image or text
	Source   string `json:"source"`   // "EXIF GPS", "XMP", "PNG tEXt", ...
	Name     string `json:"name"`     // "GPSLatitude", "exif:GPSLatitude", ...
	Value    string `json:"value"`
}

// cPath is the path as a C string; a NUL in it would name another file.
func cPath(op, path string) (*C.char, error) {
	for i := 0; i < len(path); i++ {
		if path[i] == 0 {
			return nil, &Error{Op: op, Status: InvalidArgument}
		}
	}
	return C.CString(path), nil
}

// bytesOf is the slice as C takes it; the library copies nothing it keeps.
func bytesOf(data []byte) (unsafe.Pointer, C.size_t) {
	if len(data) == 0 {
		return nil, 0
	}
	return unsafe.Pointer(&data[0]), C.size_t(len(data))
}

// readAll reads r up to one byte past the limit, so an oversized stream is told.
func readAll(op string, r io.Reader) ([]byte, error) {
	data, err := io.ReadAll(io.LimitReader(r, MaxFileSize+1))
	if err != nil {
		return nil, err
	}
	if len(data) > MaxFileSize {
		return nil, &Error{Op: op, Status: TooLarge}
	}
	return data, nil
}

func takeText(p *C.char) string {
	defer C.photometa_free(unsafe.Pointer(p))
	return C.GoString(p)
}

// HasGPS reports whether the EXIF data of the file points to GPS data
// (false also for a photo without usable EXIF data).
func HasGPS(path string) (bool, error) {
	p, err := cPath("hasgps", path)
	if err != nil {
		return false, err
	}
	defer C.free(unsafe.Pointer(p))
	var answer C.int
	if err := failed("hasgps", path, C.photometa_has_gps(p, &answer)); err != nil {
		return false, err
	}
	return answer == 1, nil
}

// HasGPSBytes is HasGPS on a photo in memory.
func HasGPSBytes(data []byte) (bool, error) {
	ptr, size := bytesOf(data)
	var answer C.int
	if err := failed("hasgps", "", C.photometa_has_gps_bytes(ptr, size, &answer)); err != nil {
		return false, err
	}
	return answer == 1, nil
}

func summary(op, path string, s C.photometa_status, text *C.char) (Summary, error) {
	var out Summary
	if err := failed(op, path, s); err != nil {
		return out, err
	}
	err := json.Unmarshal([]byte(takeText(text)), &out)
	return out, err
}

// Read gives the EXIF summary of the file.
func Read(path string) (Summary, error) {
	p, err := cPath("read", path)
	if err != nil {
		return Summary{}, err
	}
	defer C.free(unsafe.Pointer(p))
	var text *C.char
	s := C.photometa_read(p, &text)
	return summary("read", path, s, text)
}

// ReadBytes is Read on a photo in memory.
func ReadBytes(data []byte) (Summary, error) {
	ptr, size := bytesOf(data)
	var text *C.char
	s := C.photometa_read_bytes(ptr, size, &text)
	return summary("read", "", s, text)
}

// ReadFrom is Read on a photo read from r (at most MaxFileSize bytes).
func ReadFrom(r io.Reader) (Summary, error) {
	data, err := readAll("read", r)
	if err != nil {
		return Summary{}, err
	}
	return ReadBytes(data)
}

// Strip writes a copy of src without its metadata at level to dst, which must
// not exist yet (no failure leaves a file there); dst == src replaces the file
// in place, only when the strip succeeds.
func Strip(src, dst string, level Level) error {
	in, err := cPath("strip", src)
	if err != nil {
		return err
	}
	defer C.free(unsafe.Pointer(in))
	out, err := cPath("strip", dst)
	if err != nil {
		return err
	}
	defer C.free(unsafe.Pointer(out))
	var flags C.uint
	if src != dst {
		flags = C.PHOTOMETA_STRIP_NEW_FILE
	}
	s := C.photometa_strip(in, out, C.int(level), flags)
	if s == C.PHOTOMETA_OK {
		return nil
	}
	// The source is named when the status is its own; otherwise the copy's path.
	path := src
	if src != dst && (Status(s) == Exists || Status(s) == NoSpace || sourceIsFine(in, Status(s))) {
		path = dst
	}
	return &Error{Op: "strip", Path: path, Status: Status(s)}
}

// sourceIsFine tells a source that opens from one that gives the status itself.
func sourceIsFine(in *C.char, s Status) bool {
	if s != NotFound && s != PermissionDenied && s != IsDirectory {
		return false
	}
	var format C.int
	return Status(C.photometa_format_of(in, &format)) != s
}

// StripBytes gives the stripped copy of a photo in memory.
func StripBytes(data []byte, level Level) ([]byte, error) {
	ptr, size := bytesOf(data)
	var out unsafe.Pointer
	var outSize C.size_t
	if err := failed("strip", "", C.photometa_strip_bytes(ptr, size, C.int(level), &out, &outSize)); err != nil {
		return nil, err
	}
	defer C.photometa_free(out)
	return C.GoBytes(out, C.int(outSize)), nil
}

// StripFrom gives the stripped copy of a photo read from r.
func StripFrom(r io.Reader, level Level) ([]byte, error) {
	data, err := readAll("strip", r)
	if err != nil {
		return nil, err
	}
	return StripBytes(data, level)
}

func findings(op, path string, s C.photometa_status, text *C.char) ([]Finding, error) {
	if err := failed(op, path, s); err != nil {
		return nil, err
	}
	var doc struct {
		Findings []Finding `json:"findings"`
	}
	if err := json.Unmarshal([]byte(takeText(text)), &doc); err != nil {
		return nil, err
	}
	if doc.Findings == nil {
		doc.Findings = []Finding{}
	}
	return doc.Findings, nil
}

// Audit lists what in the file can still locate or identify its owner,
// grouped by category, each group in file order.
func Audit(path string) ([]Finding, error) {
	p, err := cPath("audit", path)
	if err != nil {
		return nil, err
	}
	defer C.free(unsafe.Pointer(p))
	var text *C.char
	s := C.photometa_audit(p, &text)
	return findings("audit", path, s, text)
}

// AuditBytes is Audit on a photo in memory.
func AuditBytes(data []byte) ([]Finding, error) {
	ptr, size := bytesOf(data)
	var text *C.char
	s := C.photometa_audit_bytes(ptr, size, nil, &text)
	return findings("audit", "", s, text)
}

// Format names the format of the file by its first bytes: "JPEG", "PNG",
// "WebP", "HEIF", "AVIF", "GIF", "JPEG XL", one the library refuses ("TIFF"),
// or "" for none.
func Format(path string) (string, error) {
	p, err := cPath("format", path)
	if err != nil {
		return "", err
	}
	defer C.free(unsafe.Pointer(p))
	var format C.int
	if err := failed("format", path, C.photometa_format_of(p, &format)); err != nil {
		return "", err
	}
	return C.GoString(C.photometa_format_name(format)), nil
}
