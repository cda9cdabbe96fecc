package photometa_test

import (
	"bytes"
	"errors"
	"fmt"
	"io"
	"net/http"
	"net/http/httptest"
	"os"

	"github.com/photometa/photometa/go"
)

// An upload handler that publishes only what shows the photo: the body is
// stripped at level private in memory, nothing touches the disk.
func uploadHandler(w http.ResponseWriter, r *http.Request) {
	body := http.MaxBytesReader(w, r.Body, photometa.MaxFileSize)
	clean, err := photometa.StripFrom(body, photometa.LevelPrivate)
	var tooBig *http.MaxBytesError
	switch {
	case err == nil:
		w.Header().Set("Content-Type", "application/octet-stream")
		w.Write(clean)
	case errors.Is(err, photometa.UnsupportedFormat), errors.Is(err, photometa.EmptyFile):
		http.Error(w, "not a JPEG, PNG, WebP or HEIF photo", http.StatusUnsupportedMediaType)
	case errors.Is(err, photometa.TooLarge), errors.As(err, &tooBig):
		http.Error(w, "larger than 64 MiB", http.StatusRequestEntityTooLarge)
	case errors.Is(err, photometa.Damaged), errors.Is(err, photometa.Unproved):
		http.Error(w, "a photo that cannot be cleaned", http.StatusUnprocessableEntity)
	default:
		http.Error(w, "internal error", http.StatusInternalServerError)
	}
}

func Example_uploadHandler() {
	server := httptest.NewServer(http.HandlerFunc(uploadHandler))
	defer server.Close()

	photo, _ := os.ReadFile("../examples/sample.jpg")
	for _, upload := range [][]byte{photo, []byte("not a photo")} {
		res, err := http.Post(server.URL, "image/jpeg", bytes.NewReader(upload))
		if err != nil {
			fmt.Println(err)
			return
		}
		published, _ := io.ReadAll(res.Body)
		res.Body.Close()
		gps, _ := photometa.HasGPSBytes(published)
		fmt.Println(res.StatusCode, gps)
	}
	// Output:
	// 200 false
	// 415 false
}
