#pragma once
// Small .tar.gz archives built in memory for tests, with any member paths (also hostile ones).
#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qvn::testing {

struct ArchiveMember {
    enum class Kind { file, dir, symlink, hardlink };
    Kind kind = Kind::file;
    std::string path;
    std::string content; // a file's bytes, or a link's target
    unsigned mode = 0644;
};

inline ArchiveMember file_member(std::string path, std::string content, unsigned mode = 0644) {
    return {ArchiveMember::Kind::file, std::move(path), std::move(content), mode};
}
inline ArchiveMember dir_member(std::string path) { return {ArchiveMember::Kind::dir, std::move(path), {}, 0755}; }
inline ArchiveMember symlink_member(std::string path, std::string target) {
    return {ArchiveMember::Kind::symlink, std::move(path), std::move(target), 0777};
}
inline ArchiveMember hardlink_member(std::string path, std::string target) {
    return {ArchiveMember::Kind::hardlink, std::move(path), std::move(target), 0644};
}

// The bytes of a gzip-compressed pax tar archive holding the members in order.
inline std::string make_tar_gz(const std::vector<ArchiveMember>& members) {
    std::vector<char> out(1024 * 1024);
    for (const auto& m : members) out.resize(out.size() + m.content.size() + 4096);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_perm(e, m.mode);
        archive_entry_set_mtime(e, 1'700'000'000, 0);
        switch (m.kind) {
        case ArchiveMember::Kind::file:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
            break;
        case ArchiveMember::Kind::dir: archive_entry_set_filetype(e, AE_IFDIR); break;
        case ArchiveMember::Kind::symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.content.c_str());
            break;
        case ArchiveMember::Kind::hardlink:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.content.c_str());
            break;
        }
        if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (m.kind == ArchiveMember::Kind::file && !m.content.empty())
            archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(out.data(), used);
}

} // namespace qvn::testing
