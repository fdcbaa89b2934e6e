// Unpacking the Ollama archive: a plain archive lands in the folder; an archive that reaches
// outside it (a "..", an absolute path, a link followed by a file through it) is refused and
// nothing lands outside. And the pin read from the sealed configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "setup/ollama_install.h"
#include "support/sealed_fixture.h"
#include "support/temp_dir.h"
#include "support/test_archive.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using testing::dir_member;
using testing::file_member;
using testing::hardlink_member;
using testing::symlink_member;

// Closes the temporary file when unpack_bytes returns.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The bytes go into an anonymous temporary file. The rewind puts the read position back at the
// start, without which unpack_archive would begin at end-of-file.
UnpackResult unpack_bytes(const std::string& bytes, const fs::path& folder) {
    std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    std::rewind(file.get());
    return unpack_archive(file.get(), folder);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Modes are kept, so 0755 gives the owner execute bit. The symlink keeps its relative target. The
// hard link to a member inside the archive reads the same content.
TEST(OllamaUnpack, PlainArchiveWithLinksLandsInTheFolder) {
    testing::TempDir dir;
    const fs::path into = dir / "into";
    fs::create_directories(into);
    const auto bytes = testing::make_tar_gz({
        dir_member("bin"),
        file_member("bin/ollama", "#!/bin/sh\n", 0755),
        dir_member("lib/ollama"),
        file_member("lib/ollama/libggml.so.1", "elf"),
        symlink_member("lib/ollama/libggml.so", "libggml.so.1"),
        hardlink_member("lib/ollama/copy.so", "lib/ollama/libggml.so.1"),
    });
    EXPECT_EQ(unpack_bytes(bytes, into), UnpackResult::done);
    EXPECT_EQ(read_all(into / "bin/ollama"), "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(::stat((into / "bin/ollama").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(fs::read_symlink(into / "lib/ollama/libggml.so"), "libggml.so.1");
    EXPECT_EQ(read_all(into / "lib/ollama/copy.so"), "elf");
}

// Each case unpacks into "into", which sits beside an "outside" folder holding only "secret". The
// members reach outside through "..", an absolute path, a symlink written through, or a hard link.
TEST(OllamaUnpack, ArchivesThatReachOutsideAreRefused) {
    struct Case {
        const char* what;
        std::function<std::vector<testing::ArchiveMember>(const fs::path& outside)> members;
    };
    const std::vector<Case> cases = {
        {"dot-dot", [](const fs::path&) { return std::vector{file_member("bin/ok", "1"), file_member("../x", "evil")}; }},
        {"dot-dot inside a path",
         [](const fs::path&) { return std::vector{file_member("bin/../../x", "evil")}; }},
        {"absolute path", [](const fs::path& outside) { return std::vector{file_member((outside / "x").string(), "evil")}; }},
        {"link then a file through it",
         [](const fs::path& outside) {
             // The link's own target is the outside folder; the next member then writes a file
             // through it.
             return std::vector{symlink_member("evil", outside.string()), file_member("evil/x", "evil")};
         }},
        {"link to a folder then a folder through it",
         [](const fs::path& outside) {
             return std::vector{symlink_member("lib", outside.string()), dir_member("lib/sub"),
                                file_member("lib/sub/x", "evil")};
         }},
        {"hard link to a file outside",
         [](const fs::path& outside) { return std::vector{hardlink_member("x", (outside / "secret").string())}; }},
        {"hard link through dot-dot", [](const fs::path&) { return std::vector{hardlink_member("x", "../secret")}; }},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const fs::path outside = dir / "outside";
        const fs::path into = dir / "into";
        fs::create_directories(outside);
        fs::create_directories(into);
        // "keep" must survive, so no member opened the outside file for writing, hard links
        // included.
        std::ofstream(outside / "secret") << "keep";
        EXPECT_EQ(unpack_bytes(testing::make_tar_gz(c.members(outside)), into), UnpackResult::refused) << c.what;
        // dir / "x" is where "../x" from "into" would land.
        EXPECT_FALSE(fs::exists(dir / "x")) << c.what;
        EXPECT_FALSE(fs::exists(outside / "x")) << c.what;
        EXPECT_FALSE(fs::exists(outside / "sub")) << c.what;
        EXPECT_EQ(read_all(outside / "secret"), "keep") << c.what;
        // Only the secret was ever in the outside folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << c.what;
    }
}

TEST(OllamaUnpack, NotAnArchiveFails) {
    testing::TempDir dir;
    // Bytes that are neither gzip nor tar are reported as failed.
    EXPECT_EQ(unpack_bytes("this is not a tar file at all, nor gzip", dir.path()), UnpackResult::failed);
    std::string cut = testing::make_tar_gz({file_member("bin/ollama", std::string(100000, 'x'))});
    // Cutting the archive in half must not report done; failed or refused are both accepted.
    cut.resize(cut.size() / 2);
    EXPECT_NE(unpack_bytes(cut, dir.path()), UnpackResult::done);
}

// ollama_pin reads url= and sha256= lines from the "ollama" sealed entry. An upper-case hash comes
// back in lower case.
TEST(OllamaPin, ReadFromTheSealedEntry) {
    const std::string hash(64, 'a');
    {
        testing::TestSealedStore sealed({{"ollama", "url=https://dl.example/ollama.tgz\nsha256=" + std::string(64, 'A')}});
        auto pin = ollama_pin(sealed.store());
        ASSERT_TRUE(pin);
        EXPECT_EQ(pin->url, "https://dl.example/ollama.tgz");
        EXPECT_EQ(pin->sha256, hash);
    }
    // Rejected entries: a url alone, a hash alone, a url that is not https, a hash of 63
    // characters, and a hash with a character that is not hex.
    for (const std::string& text : std::vector<std::string>{"url=https://dl.example/o.tgz", "sha256=" + hash,
                                   "url=ftp://dl.example/o.tgz\nsha256=" + hash,
                                   "url=https://dl.example/o.tgz\nsha256=" + hash.substr(1),
                                   "url=https://dl.example/o.tgz\nsha256=" + hash.substr(1) + "g"}) {
        testing::TestSealedStore sealed({{"ollama", text}});
        EXPECT_FALSE(ollama_pin(sealed.store())) << text;
    }
    // A store without an "ollama" entry gives no pin.
    testing::TestSealedStore none({{"site", "url=https://site.example"}});
    EXPECT_FALSE(ollama_pin(none.store()));
}

} // namespace
} // namespace qvn
