package photometa_test

import (
	"bytes"
	"errors"
	"io"
	"io/fs"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"testing"

	"github.com/photometa/photometa/go"
)

const sample = "../examples/sample.jpg"

func sampleBytes(t *testing.T) []byte {
	t.Helper()
	data, err := os.ReadFile(sample)
	if err != nil {
		t.Fatal(err)
	}
	return data
}

func TestReadPathsBytesAndReadersAgree(t *testing.T) {
	got, err := photometa.Read(sample)
	if err != nil {
		t.Fatal(err)
	}
	if got.Make != "Canon" || got.GPSLat == nil || *got.GPSLat != 35.658581 || got.Width != 320 {
		t.Fatalf("summary %+v", got)
	}
	data := sampleBytes(t)
	fromBytes, err := photometa.ReadBytes(data)
	if err != nil || *fromBytes.GPSLon != *got.GPSLon || fromBytes.Model != got.Model {
		t.Fatalf("bytes %+v %v", fromBytes, err)
	}
	fromReader, err := photometa.ReadFrom(bytes.NewReader(data))
	if err != nil || fromReader.Software != got.Software {
		t.Fatalf("reader %+v %v", fromReader, err)
	}
}

func TestStripAtEveryLevel(t *testing.T) {
	dir := t.TempDir()
	data := sampleBytes(t)
	for _, level := range []photometa.Level{photometa.LevelAll, photometa.LevelGPS, photometa.LevelGPSDevice, photometa.LevelPrivate} {
		out := filepath.Join(dir, "out.jpg")
		os.Remove(out)
		if err := photometa.Strip(sample, out, level); err != nil {
			t.Fatal(level, err)
		}
		if gps, err := photometa.HasGPS(out); err != nil || gps {
			t.Fatal(level, gps, err)
		}
		copied, err := photometa.StripBytes(data, level)
		if err != nil {
			t.Fatal(level, err)
		}
		onDisk, _ := os.ReadFile(out)
		if !bytes.Equal(copied, onDisk) {
			t.Fatal(level, "the copy in memory differs from the file's")
		}
	}
	// An existing destination is refused and kept.
	out := filepath.Join(dir, "out.jpg")
	err := photometa.Strip(sample, out, photometa.LevelGPS)
	var pe *photometa.Error
	if !errors.Is(err, photometa.Exists) || !errors.Is(err, fs.ErrExist) || !errors.As(err, &pe) || pe.Path != out {
		t.Fatalf("strip over a file: %v", err)
	}
	// In place.
	inPlace := filepath.Join(dir, "in-place.jpg")
	os.WriteFile(inPlace, data, 0o644)
	if err := photometa.Strip(inPlace, inPlace, photometa.LevelPrivate); err != nil {
		t.Fatal(err)
	}
	if s, _ := photometa.Read(inPlace); s != (photometa.Summary{}) {
		t.Fatalf("in place left %+v", s)
	}
}

func TestErrorsWrapTheStatus(t *testing.T) {
	dir := t.TempDir()
	notes := filepath.Join(dir, "notes.txt")
	os.WriteFile(notes, []byte("secret GPS 35.658581"), 0o644)
	cases := []struct {
		name string
		call func() error
		want photometa.Status
		path string
	}{
		{"missing", func() error { _, err := photometa.Read(filepath.Join(dir, "missing.jpg")); return err }, photometa.NotFound, filepath.Join(dir, "missing.jpg")},
		{"directory", func() error { _, err := photometa.HasGPS(dir); return err }, photometa.IsDirectory, dir},
		{"text", func() error { _, err := photometa.Audit(notes); return err }, photometa.UnsupportedFormat, notes},
		{"text bytes", func() error { _, err := photometa.ReadBytes([]byte("secret GPS 35.658581")); return err }, photometa.UnsupportedFormat, ""},
		{"empty", func() error { _, err := photometa.StripBytes(nil, photometa.LevelPrivate); return err }, photometa.EmptyFile, ""},
		{"too large", func() error {
			_, err := photometa.StripFrom(io.LimitReader(zeros{}, photometa.MaxFileSize+1), photometa.LevelGPS)
			return err
		}, photometa.TooLarge, ""},
		{"NUL in a path", func() error { _, err := photometa.Read("a\x00b.jpg"); return err }, photometa.InvalidArgument, ""},
	}
	for _, c := range cases {
		err := c.call()
		var pe *photometa.Error
		if !errors.Is(err, c.want) || !errors.As(err, &pe) || pe.Path != c.path {
			t.Errorf("%s: %v", c.name, err)
			continue
		}
		if strings.Contains(err.Error(), "secret") || !strings.Contains(err.Error(), c.want.Error()) {
			t.Errorf("%s: message %q", c.name, err)
		}
	}
	if _, err := photometa.Read(filepath.Join(dir, "missing.jpg")); !errors.Is(err, fs.ErrNotExist) {
		t.Errorf("a missing file is not fs.ErrNotExist: %v", err)
	}
}

type zeros struct{}

func (zeros) Read(p []byte) (int, error) {
	for i := range p {
		p[i] = 0
	}
	return len(p), nil
}

func TestAuditAndFormat(t *testing.T) {
	found, err := photometa.Audit(sample)
	if err != nil {
		t.Fatal(err)
	}
	located := false
	for _, f := range found {
		located = located || (f.Category == "location" && f.Source == "EXIF GPS")
	}
	fromBytes, err := photometa.AuditBytes(sampleBytes(t))
	if !located || err != nil || len(fromBytes) != len(found) {
		t.Fatalf("audit %v %v %v", found, fromBytes, err)
	}
	if name, err := photometa.Format(sample); name != "JPEG" || err != nil {
		t.Fatal(name, err)
	}
}

func TestGoroutinesAtOnce(t *testing.T) {
	data := sampleBytes(t)
	want, _ := photometa.Read(sample)
	wantCopy, _ := photometa.StripBytes(data, photometa.LevelPrivate)
	var wg sync.WaitGroup
	errs := make(chan string, 16)
	for g := 0; g < 16; g++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := 0; i < 50; i++ {
				got, err := photometa.ReadBytes(data)
				copied, err2 := photometa.StripBytes(data, photometa.LevelPrivate)
				if err != nil || err2 != nil || got.Make != want.Make || *got.GPSLat != *want.GPSLat || !bytes.Equal(copied, wantCopy) {
					errs <- "a result differs"
					return
				}
			}
		}()
	}
	wg.Wait()
	close(errs)
	for e := range errs {
		t.Fatal(e)
	}
}
