#pragma once
// Small .tar.gz archives built in memory for tests, with any member paths (also hostile ones),
// and sparse members that unpack to far more than the archive holds.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// A gzip-compressed pax tar archive with one sparse file member `path` of `size` bytes whose one
// data byte "x" stands at `data_at` (by default the last byte), with holes around it. Only the
// data is stored, so the archive is a few hundred bytes however large the member.
inline std::string make_sparse_tar_gz(const std::string& path, std::uint64_t size, std::uint64_t data_at) {
    std::string bytes;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &bytes, nullptr,
        [](archive*, void* data, const void* buffer, std::size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_sparse_add_entry(e, static_cast<la_int64_t>(data_at), 1);
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // The writer takes the whole content and drops what falls in the holes.
    const std::string zeros(1024 * 1024, '\0');
    auto write_zeros = [&](std::uint64_t count) {
        for (std::uint64_t done = 0; done < count;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), count - done));
            archive_write_data(a, zeros.data(), n);
            done += n;
        }
    };
    write_zeros(data_at);
    archive_write_data(a, "x", 1);
    write_zeros(size - data_at - 1);
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return bytes;
}
inline std::string make_sparse_tar_gz(const std::string& path, std::uint64_t size) {
    return make_sparse_tar_gz(path, size, size - 1);
}

// An uncompressed tar whose member `path` declares `declared` bytes while its sparse map (GNU
// sparse 0.1 records in a pax header) puts its one stored byte "x" at offset `at`: a header that
// lies about how much the member writes.
inline std::string make_lying_sparse_tar(const std::string& path, std::uint64_t declared, std::uint64_t at) {
    auto header = [](const std::string& name, char type, std::size_t size) {
        std::string block(512, '\0');
        auto field = [&](std::size_t offset, std::size_t width, unsigned long long value) {
            char text[32];
            std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
            std::memcpy(&block[offset], text, width - 1);
        };
        std::memcpy(&block[0], name.data(), std::min<std::size_t>(name.size(), 100));
        field(100, 8, 0755);
        field(108, 8, 0);
        field(116, 8, 0);
        field(124, 12, size);
        field(136, 12, 1'700'000'000);
        block[156] = type;
        std::memcpy(&block[257], "ustar\0" "00", 8);
        std::memset(&block[148], ' ', 8);
        unsigned sum = 0;
        for (const char c : block) sum += static_cast<unsigned char>(c);
        field(148, 7, sum);
        return block;
    };
    auto padded = [](std::string data) {
        data.resize((data.size() + 511) / 512 * 512, '\0');
        return data;
    };
    // A pax record: its own length in decimal, a space, key=value and a line feed.
    auto record = [](const std::string& pair) {
        std::size_t length = pair.size() + 2;
        length += std::to_string(length).size();
        if (std::to_string(length).size() + pair.size() + 2 != length) ++length;
        return std::to_string(length) + " " + pair + "\n";
    };
    const std::string pax = record("GNU.sparse.size=" + std::to_string(declared)) + record("GNU.sparse.numblocks=1") +
                            record("GNU.sparse.offset=" + std::to_string(at)) + record("GNU.sparse.numbytes=1");
    return header("PaxHeader/" + path, 'x', pax.size()) + padded(pax) + header(path, '0', 1) + padded("x") +
           std::string(1024, '\0');
}

} // namespace qvn::testing
