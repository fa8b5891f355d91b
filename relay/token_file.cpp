/*
 * Makes a random access token and appends it durably to a tokens file. The two steps are
 * independent: the caller passes the text from make_token() on to append_token(), and failures
 * come back as Io errors.
 */
#include "relay/token_file.h"

#include "core/base64url.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace corvane::relay {

namespace {

constexpr size_t kTokenBytes = 32;
Error file_error(const std::string& path, int err) {
    return make_error(ErrorCategory::Io, "cannot write tokens file " + path + ": " + std::strerror(err));
}

// write() may take only part of the text, so the loop goes on from `off`. A return of 0 counts as
// failure, or the loop might never end.
bool write_all(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

}  // namespace

Result<std::string> make_token() {
    std::array<uint8_t, kTokenBytes> raw{};
    size_t have = 0;
    while (have < raw.size()) {
        // getrandom() can be interrupted or return fewer bytes than asked for, so the buffer is
        // filled piece by piece.
        ssize_t n = getrandom(raw.data() + have, raw.size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return make_error(ErrorCategory::Io, std::string("random source failed: ") + std::strerror(errno));
        have += size_t(n);
    }
    return core::base64url_encode(ByteView(raw.data(), raw.size()));
}

Result<AppendedToken> append_token(const std::string& path, const std::string& token) {
    AppendedToken out;
    // O_EXCL makes this open succeed only if it creates the file, which is how `created` is known.
    // Reading is needed for the last-byte check below.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        out.created = true;
    } else if (errno == EEXIST) {
        // O_NOFOLLOW refuses a path whose last part is a symbolic link.
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return file_error(path, errno);
    struct stat st {};
    std::string line = token + "\n";
    if (::fstat(fd, &st) == 0) {
        out.readable_by_others = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
        // Start on a line of its own when the file does not end with a line feed.
        char last = '\n';
        if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
            line.insert(line.begin(), '\n');
    }
    bool ok = write_all(fd, line) && ::fsync(fd) == 0;
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (!ok) return file_error(path, err);
    return out;
}

}  // namespace corvane::relay
