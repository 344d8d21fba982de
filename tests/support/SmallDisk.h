// A disk that fills: a file system of its own, a few pages of memory
// (tmpfs), mounted on a folder under the test's working folder and taken
// away again when the owner goes. Mounting needs the right to (root):
// Mounted() says whether the disk is there (tests skip themselves when not).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vesk::test {

class SmallDisk {
public:
    // kib: the disk's size (tmpfs gives room in pages of 4 KiB).
    SmallDisk(const std::string& folder, size_t kib) : m_sPath(folder) {
        ::mkdir(folder.c_str(), 0755);
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
        m_bMounted = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_bMounted) ::umount2(m_sPath.c_str(), MNT_DETACH);
        ::rmdir(m_sPath.c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return m_bMounted; }
    const std::string& Path() const { return m_sPath; }

    // Takes the room that is left with a file of its own ("filler"), but
    // keepBytes (whole pages); true when the disk is then that full.
    bool Fill(size_t keepBytes = 0) const {
        const std::string path = m_sPath + "/filler";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const std::vector<char> page(4096, 'f');
        off_t size = 0;
        ssize_t n;
        while ((n = ::write(fd, page.data(), page.size())) > 0) size += n;
        bool full = n < 0 && errno == ENOSPC;
        const off_t keep = static_cast<off_t>(keepBytes);
        if (full && keep > 0) full = size >= keep && ::ftruncate(fd, size - keep) == 0;
        ::close(fd);
        return full;
    }

private:
    std::string m_sPath;
    bool m_bMounted = false;
};

}  // namespace vesk::test
