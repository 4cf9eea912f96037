#pragma once
// One owned file descriptor: closed when the owner goes, never copied.

class TIdUniqueFd {
public:
    TIdUniqueFd() noexcept = default;
    // Takes AFd (a negative value: nothing).
    explicit TIdUniqueFd(int AFd) noexcept : FFd(AFd) {}
    ~TIdUniqueFd() { reset(); }
    TIdUniqueFd(TIdUniqueFd&& AOther) noexcept : FFd(AOther.release()) {}
    TIdUniqueFd& operator=(TIdUniqueFd&& AOther) noexcept {
        if (this != &AOther) reset(AOther.release());
        return *this;
    }
    TIdUniqueFd(const TIdUniqueFd&) = delete;
    TIdUniqueFd& operator=(const TIdUniqueFd&) = delete;

    int get() const noexcept { return FFd; }
    bool valid() const noexcept { return FFd >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives the descriptor up without closing it; the caller owns it now.
    int release() noexcept {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes AFd.
    void reset(int AFd = -1) noexcept;
    // Closes now and says whether the close succeeded (errno set when not): a
    // written file's last error may show only here. Never retried on EINTR,
    // as the descriptor is gone by then on Linux.
    bool close() noexcept;

private:
    int FFd = -1;
};
