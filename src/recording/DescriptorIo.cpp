#include "recording/DescriptorIo.h"

#include <cerrno>
#include <cstddef>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DescriptorIo& of(void* self) {
    return *static_cast<DescriptorIo*>(self);
}

sf_count_t length(void* self) {
    struct stat st {};
    return fstat(of(self).fd, &st) == 0 ? st.st_size : -1;
}

sf_count_t seek(sf_count_t offset, int whence, void* self) {
    const off_t at = lseek(of(self).fd, offset, whence);
    if (at < 0)
        of(self).fail(errno);
    return at;
}

sf_count_t read(void* data, sf_count_t count, void* self) {
    const ssize_t n = ::read(of(self).fd, data, static_cast<std::size_t>(count));
    return n < 0 ? 0 : n;
}

sf_count_t write(const void* data, sf_count_t count, void* self) {
    const auto* bytes = static_cast<const char*>(data);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n =
            ::write(of(self).fd, bytes + done, static_cast<std::size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            of(self).fail(n < 0 ? errno : EIO);
            break;
        }
        done += n;
    }
    return done;
}

sf_count_t tell(void* self) {
    return lseek(of(self).fd, 0, SEEK_CUR);
}

} // namespace

void DescriptorIo::fail(int code) {
    if (error == 0)
        error = code;
}

SF_VIRTUAL_IO DescriptorIo::calls() {
    return SF_VIRTUAL_IO{&length, &seek, &read, &write, &tell};
}
