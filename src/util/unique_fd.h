// The one descriptor wrapper.
#ifndef PHOTOMETA_UTIL_UNIQUE_FD_H
#define PHOTOMETA_UTIL_UNIQUE_FD_H

namespace photometa {

// Owns one open file descriptor.
struct unique_fd {
    int fd = -1;

    unique_fd() noexcept = default;
    explicit unique_fd(int f) noexcept : fd(f) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            close();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~unique_fd();
    // Closes now; false when the close itself fails.
    bool close() noexcept;
    // Closes what it holds and takes `f`.
    void reset(int f = -1) noexcept {
        close();
        fd = f;
    }
};

}  // namespace photometa

#endif  // PHOTOMETA_UTIL_UNIQUE_FD_H
