/*
 * Checks the process helpers without starting a child: the lossy UTF-8 decoder, output line
 * trimming, the reader that drains a child's pipe, and the program lookup. The reader tests fill a
 * real pipe, close its write end and then call read_child_output. That call cuts the stream into
 * lines for an optional LineSink and posts the whole byte stream to an OutputChannel. The lookup
 * tests build executable files in a temporary folder and check locate_program's search order and
 * what it skips.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "proc.h"
#include "support/temp_dir.h"
#include "text.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Each invalid piece becomes one or more replacements, as the cases count. A truncated sequence is
// one replacement for the whole piece, while an overlong form, surrogate or out-of-range sequence
// gives one per byte. The NUL byte passes through, and the length is kept explicit so the string
// is not cut at it.
TEST(ProcDecode, InvalidSequencesBecomeOneReplacementEach) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // R is the encoded replacement character that the expected texts are built from.
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain ascii\r\n", "plain ascii\r\n"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3", R},                                   // truncated at the end
        {"\xE2\x82" "x", R + "x"},                     // truncated three-byte sequence: one replacement
        {"\xC0\xAF", R + R},                           // overlong form
        {"\xED\xA0\x80", R + R + R},                   // an encoded surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
        {"\x80\x80", R + R},                           // lone continuation bytes
        {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

// Only trailing Unicode White_Space is removed, CR and tab included, and leading spaces stay.
// Invalid bytes are decoded to the replacement character first.
TEST(ProcDecode, LineTextLosesTrailingUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(output_line_text("answer\r"), "answer");
    EXPECT_EQ(output_line_text("  indented \t\r"), "  indented");
    EXPECT_EQ(output_line_text("   "), "");
    EXPECT_EQ(output_line_text(""), "");
    EXPECT_EQ(output_line_text("no-break\xC2\xA0\xE3\x80\x80"), "no-break"); // U+00A0, U+3000
    EXPECT_EQ(output_line_text("bad\xFF"), "bad\xEF\xBF\xBD");
    EXPECT_EQ(output_line_text("x\xE2\x80\x8B"), "x\xE2\x80\x8B"); // U+200B is not White_Space
}

// read_child_output on a real pipe whose contents are all there before it starts.
struct ReadResult {
    // The lines the sink received, in the order delivered.
    std::vector<std::string> lines;
    // The message read from the channel; it is empty if none had arrived.
    std::optional<StreamMessage> message;
};

// The pipe is enlarged to 1 MiB so the whole input can be written before anything reads it.
// Closing the write end then gives the reader end-of-file.
ReadResult read_pipe_holding(const std::string& bytes, bool with_lines) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    ReadResult result;
    // The mutex serialises the sink's appends to result.lines.
    std::mutex mu;
    auto sink = with_lines ? std::make_shared<LineSink>([&](const std::string& line) {
        std::lock_guard lock(mu);
        result.lines.push_back(line);
    })
                           : nullptr;
    auto channel = std::make_shared<OutputChannel>();
    read_child_output(PipeEnd(fds[0], nullptr), channel, StreamFlag::stderr_stream, sink);
    // A deadline of now waits for nothing, so the message must already be in the channel when
    // read_child_output returns.
    result.message = channel->receive_until(std::chrono::steady_clock::now());
    return result;
}

// The first line loses its CR, and the blank "  " line becomes empty. The final line is delivered
// without a newline and with its CR trimmed. The message keeps the raw bytes untouched.
TEST(ProcReader, CutsLinesAcrossReadChunksAndSendsTheWholeStream) {
    // A line that straddles the 8 KiB read boundary, with a multi-byte character split by it.
    std::string long_line(8190, 'a');
    long_line += "\xE2\x82\xAC"; // bytes 8190..8192
    const std::string bytes = "first\r\n\n  \n" + long_line + "\nlast without feed\r";
    const auto result = read_pipe_holding(bytes, true);
    ASSERT_TRUE(result.message);
    EXPECT_EQ(result.message->stream, StreamFlag::stderr_stream);
    EXPECT_EQ(result.message->bytes, bytes);
    const std::vector<std::string> expected = {"first", "", "", long_line, "last without feed"};
    EXPECT_EQ(result.lines, expected);
}

TEST(ProcReader, WithoutCallbackOnlyTheStreamIsSent) {
    // A null sink means no lines are cut, but the whole stream is still posted.
    const auto result = read_pipe_holding("a\nb", false);
    ASSERT_TRUE(result.message);
    EXPECT_EQ(result.message->bytes, "a\nb");
}

// After close, deliver calls the callback no more, so only "one" counts.
TEST(ProcReader, ClosedSinkCallsNoMore) {
    int calls = 0;
    LineSink sink([&](const std::string&) { ++calls; });
    sink.deliver("one");
    sink.close();
    sink.deliver("two");
    EXPECT_EQ(calls, 1);
}

class ProcLocate : public ::testing::Test {
protected:
    testing::TempDir tmp;

    // Writes a small script, creating its folders, and sets the given mode.
    fs::path make_file(const fs::path& path, mode_t mode) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    }
};

// The order is: the request's PATH pair, then the program folder, then the process PATH. Each step
// of this test adds the file one level higher and expects that copy.
TEST_F(ProcLocate, BareNameSearchOrder) {
    const auto pairs_dir = tmp / "pairs";
    const auto program_dir = tmp / "program";
    const auto process_dir = tmp / "process";
    const std::vector<std::pair<std::string, std::string>> with_path = {{"PATH", pairs_dir.string()}};
    const std::string process_path = process_dir.string();

    make_file(process_dir / "tool", 0755);
    EXPECT_EQ(locate_program("tool", {}, program_dir, process_path), process_dir / "tool");
    make_file(program_dir / "tool", 0755);
    EXPECT_EQ(locate_program("tool", {}, program_dir, process_path), program_dir / "tool");
    make_file(pairs_dir / "tool", 0755);
    EXPECT_EQ(locate_program("tool", with_path, program_dir, process_path), pairs_dir / "tool");
    // Without a PATH pair the request's other pairs change nothing.
    EXPECT_EQ(locate_program("tool", {{"OTHER", pairs_dir.string()}}, program_dir, process_path),
              program_dir / "tool");
    // A later PATH pair replaces an earlier one.
    EXPECT_EQ(locate_program("tool", {{"PATH", pairs_dir.string()}, {"PATH", "/nonexistent"}}, program_dir,
                             process_path),
              program_dir / "tool");
}

// The PATH string has empty and relative entries around the two real folders. The non-executable
// file and the folder named "folder" under "first" are both passed over in favour of "second".
TEST_F(ProcLocate, SkipsWhatCannotRunAndWhatIsRelative) {
    const auto first = tmp / "first";
    const auto second = tmp / "second";
    make_file(first / "plain", 0644);            // not executable
    fs::create_directories(first / "folder");    // a folder
    make_file(second / "plain", 0755);
    make_file(second / "folder", 0755);
    std::string path = ":";
    path.append(first.string()).append("::relative:").append(second.string()).append(":");
    EXPECT_EQ(locate_program("plain", {}, {}, path), second / "plain");
    EXPECT_EQ(locate_program("folder", {}, {}, path), second / "folder");

    // A relative entry is never searched, even when it would lead to the program.
    make_file(tmp / "rel/only", 0755);
    const auto here = fs::current_path();
    // The process's current folder is changed for the relative cases and restored after them.
    fs::current_path(tmp.path());
    EXPECT_FALSE(locate_program("only", {}, {}, "rel:"));
    // A name with a folder is taken from the current folder, without a search.
    EXPECT_EQ(locate_program("rel/only", {}, {}, ""), tmp / "rel/only");
    fs::current_path(here);

    // No match in the program folder or any PATH entry gives nullopt, as does an empty name.
    EXPECT_FALSE(locate_program("missing", {}, tmp / "first", path));
    EXPECT_FALSE(locate_program("", {}, {}, path));
    // An absolute name is returned as given, without checking that it exists.
    EXPECT_EQ(locate_program("/abs/not/checked", {}, {}, ""), fs::path("/abs/not/checked"));
}

} // namespace
} // namespace qvn
