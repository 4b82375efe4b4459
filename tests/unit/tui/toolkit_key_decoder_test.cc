#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tui/toolkit/key_decoder.h"
#include "util/fd.h"

namespace ferrylo::tui {
namespace {

using K = KeyEvent;

// A key made of a paste start mark's first bytes, or a paste whose mark began with such keys.
K marked(K key, CutMark mark) {
  key.cut_mark = mark;
  return key;
}
K head(K key) {
  return marked(std::move(key), CutMark::Head);
}

std::string show(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST(DecodeKey, OneKeyPerSequence) {
  K release = K::key(KeyCode::Enter, MOD_CONTROL);
  release.kind = KeyEventKind::Release;
  K repeat = K::character('j');
  repeat.kind = KeyEventKind::Repeat;
  struct Case {
    std::string bytes;
    std::optional<KeyEvent> key;
  } cases[] = {
      {"q", K::character('q')},
      {"G", K::character('G', MOD_SHIFT)},
      {"?", K::character('?')},
      {"\xC3\xA9", K::character(U'\u00E9')},
      {"\xE2\x82\xAC", K::character(U'\u20AC')},
      {"\xF0\x9F\x98\x80", K::character(U'\U0001F600')},
      {"\r", K::key(KeyCode::Enter)},
      {"\n", K::key(KeyCode::Enter)},
      {"\t", K::key(KeyCode::Tab)},
      {"\x7f", K::key(KeyCode::Backspace)},
      {"\x08", K::key(KeyCode::Backspace)},
      {"\x1b", K::key(KeyCode::Esc)},
      {"\x03", K::character('c', MOD_CONTROL)},
      {"\x01", K::character('a', MOD_CONTROL)},
      {"\x13", K::character('s', MOD_CONTROL)},
      {"\x1a", K::character('z', MOD_CONTROL)},
      {"\x1b[Z", K::key(KeyCode::BackTab, MOD_SHIFT)},
      {"\x1b[A", K::key(KeyCode::Up)},
      {"\x1b[B", K::key(KeyCode::Down)},
      {"\x1b[C", K::key(KeyCode::Right)},
      {"\x1b[D", K::key(KeyCode::Left)},
      {"\x1bOA", K::key(KeyCode::Up)},
      {"\x1b[1;5C", K::key(KeyCode::Right, MOD_CONTROL)},
      {"\x1b[1;2A", K::key(KeyCode::Up, MOD_SHIFT)},
      {"\x1b[H", K::key(KeyCode::Home)},
      {"\x1b[F", K::key(KeyCode::End)},
      {"\x1b[1~", K::key(KeyCode::Home)},
      {"\x1b[4~", K::key(KeyCode::End)},
      {"\x1b[7~", K::key(KeyCode::Home)},
      {"\x1b[8~", K::key(KeyCode::End)},
      {"\x1bOH", K::key(KeyCode::Home)},
      {"\x1bOF", K::key(KeyCode::End)},
      {"\x1b[5~", K::key(KeyCode::PageUp)},
      {"\x1b[6~", K::key(KeyCode::PageDown)},
      {"\x1b[3~", K::key(KeyCode::Delete)},
      {"\x1b[2~", K::key(KeyCode::Insert)},
      {"\x1b[3;5~", K::key(KeyCode::Delete, MOD_CONTROL)},
      {"\x1bOP", K::function_key(1)},
      {"\x1bOS", K::function_key(4)},
      {"\x1b[1;5P", K::function_key(1, MOD_CONTROL)},
      {"\x1b[15~", K::function_key(5)},
      {"\x1b[17~", K::function_key(6)},
      {"\x1b[21~", K::function_key(10)},
      {"\x1b[23~", K::function_key(11)},
      {"\x1b[24~", K::function_key(12)},
      {"\x1b[[A", K::function_key(1)},
      {"\x1bx", K::character('x', MOD_ALT)},
      {"\x1b\x7f", K::key(KeyCode::Backspace, MOD_ALT)},
      {"\x1b\x03", K::character('c', MOD_CONTROL | MOD_ALT)},
      {"\x1b\xC3\xA9", K::character(U'\u00E9', MOD_ALT)},
      {"\x1b[", K::character('[', MOD_ALT)},
      // The kitty keyboard protocol and xterm's modifyOtherKeys.
      {"\x1b[13;5u", K::key(KeyCode::Enter, MOD_CONTROL)},
      {"\x1b[27;5;13~", K::key(KeyCode::Enter, MOD_CONTROL)},
      {"\x1b[99;5u", K::character('c', MOD_CONTROL)},
      {"\x1b[103;2u", K::character('G', MOD_SHIFT)},
      {"\x1b[9;2u", K::key(KeyCode::BackTab, MOD_SHIFT)},
      {"\x1b[13;5:3u", release},
      {"\x1b[106;1:2u", repeat},
      // A bracketed paste is one event with its bytes, Tabs and line breaks included.
      {"\x1b[200~pasted\tq\rtext\x1b[201~", K::paste("pasted\tq\rtext")},
      {"\x1b[200~cut short", K::paste("cut short")},
      // Not keys: mouse reports, focus changes, replies, unknown and broken bytes.
      {"\x1b[M !!", std::nullopt},
      {"\x1b[<0;12;5M", std::nullopt},
      {"\x1b[I", std::nullopt},
      {"\x1b[O", std::nullopt},
      {"\x1b[?62;c", std::nullopt},
      {"\x1b[99~", std::nullopt},
      {"\xFF", std::nullopt},
      {"\xC2\x9B", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string_view bytes = c.bytes;
    EXPECT_EQ(decode_key(bytes), c.key) << show(c.bytes);
    EXPECT_TRUE(bytes.empty()) << show(c.bytes) << " left " << show(std::string(bytes));
  }
}

TEST(DecodeKey, ConsumesOneKeyAtATime) {
  std::string_view bytes = "j\x1b[Bk\x1b\x1b[<0;1;1mq";
  std::vector<std::optional<KeyEvent>> keys;
  while (!bytes.empty()) keys.push_back(decode_key(bytes));
  EXPECT_EQ(keys, (std::vector<std::optional<KeyEvent>>{K::character('j'), K::key(KeyCode::Down),
                                                        K::character('k'), K::key(KeyCode::Esc),
                                                        std::nullopt, K::character('q')}));
  std::string_view empty;
  EXPECT_EQ(decode_key(empty), std::nullopt);
}

struct Pipe {
  util::UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read = util::UniqueFd(fds[0]);
    write = util::UniqueFd(fds[1]);
  }
  void send(std::string_view bytes) {
    EXPECT_EQ(::write(write.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
};

using std::chrono::milliseconds;

TEST(KeyReaderTest, KeysReadAheadComeWithoutWaiting) {
  Pipe p;
  KeyReader reader(p.read.get());
  EXPECT_EQ(reader.poll(milliseconds(0)).value(), std::nullopt);
  p.send("jk\x1b[A");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.poll(milliseconds(5000)).value(), K::character('j'));
  EXPECT_EQ(reader.poll(milliseconds(5000)).value(), K::character('k'));
  EXPECT_EQ(reader.poll(milliseconds(5000)).value(), K::key(KeyCode::Up));
  // Far less than one poll's time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  EXPECT_EQ(reader.poll(milliseconds(10)).value(), std::nullopt);
}

TEST(KeyReaderTest, LoneEscapeAfterAShortWaitAndSplitSequences) {
  Pipe p;
  KeyReader reader(p.read.get());
  p.send("\x1b");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), head(K::key(KeyCode::Esc)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, ESCAPE_WAIT);

  // The rest of a sequence that arrives within the wait completes it.
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(5));
    p.send("[6~");
  });
  p.send("\x1b");
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::key(KeyCode::PageDown));
  late.join();

  // So does the rest of a UTF-8 character.
  p.send("\xE2\x82");
  std::thread tail([&] {
    std::this_thread::sleep_for(milliseconds(5));
    p.send("\xAC");
  });
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::character(U'\u20AC'));
  tail.join();
}

TEST(KeyReaderTest, APasteSplitAcrossReadsIsOneEventAndAFloodOfKeysComesInOrder) {
  Pipe p;
  KeyReader reader(p.read.get());
  p.send("\x1b[200~first half, ");
  std::thread rest([&] {
    std::this_thread::sleep_for(milliseconds(5));
    p.send("second\thalf\x1b[201~z");
  });
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::paste("first half, second\thalf"));
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::character('z'));
  rest.join();

  // Typed-out input far larger than one read: every key, in order.
  std::string typed;
  for (int i = 0; i < 20000; ++i) typed += static_cast<char>('a' + i % 26);
  std::thread writer([&] { p.send(typed); });
  std::string got;
  while (got.size() < typed.size()) {
    const auto key = reader.poll(milliseconds(500)).value();
    ASSERT_TRUE(key) << got.size();
    got += static_cast<char>(key->ch);
  }
  writer.join();
  EXPECT_EQ(got, typed);
}

// Short waits in place of the real ones, so that a stall takes a fraction of a second.
constexpr KeyWaits QUICK{.escape = milliseconds(40), .paste_stall = milliseconds(200)};
// Long enough for anything the reader waits for here, on a loaded machine too.
constexpr auto PATIENCE = std::chrono::seconds(10);

// The next `count` keys, polling for up to PATIENCE; fewer when they did not come.
std::vector<KeyEvent> keys_from(KeyReader& reader, size_t count) {
  std::vector<KeyEvent> keys;
  const auto end = std::chrono::steady_clock::now() + PATIENCE;
  while (keys.size() < count && std::chrono::steady_clock::now() < end) {
    if (auto k = reader.poll(milliseconds(20)).value()) keys.push_back(*k);
  }
  return keys;
}

// Polls, getting no key, while `waiting` holds (for up to PATIENCE).
template <class Pred>
void poll_while(KeyReader& reader, Pred waiting) {
  const auto end = std::chrono::steady_clock::now() + PATIENCE;
  while (waiting() && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(reader.poll(milliseconds(20)).value(), std::nullopt);
  }
  ASSERT_FALSE(waiting());
}

void poll_until_stalled(KeyReader& reader) {
  poll_while(reader, [&] { return !reader.paste_stalled(); });
}

TEST(KeyReaderTest, NoByteOfAnOpenPasteIsAKeyHoweverLongItsPausesAre) {
  Pipe p;
  KeyReader reader(p.read.get(), QUICK);
  // A pause far longer than the escape wait: the polls meanwhile give nothing, not keys.
  p.send("\x1b[200~dy");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reader.poll(milliseconds(10)).value(), std::nullopt);
  EXPECT_TRUE(reader.paste_open());
  // Stalled for longer than the stall wait, as over a link that roams: still open, and what
  // comes after the stall is its text, Tabs and line breaks included.
  poll_until_stalled(reader);
  EXPECT_TRUE(reader.paste_open());
  // The end marker itself may come cut in two.
  p.send("\txdy\rq\x1b[20");
  EXPECT_EQ(reader.poll(milliseconds(10)).value(), std::nullopt);
  p.send("1~x");
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::paste("dy\txdy\rq"));
  EXPECT_FALSE(reader.paste_open());
  EXPECT_FALSE(reader.paste_stalled());
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::character('x'));
}

TEST(KeyReaderTest, AStartMarkCutAtAnyByteWaitsForItsRest) {
  const std::string bytes = "\x1b[200~dyq\x1b[201~x";
  for (size_t cut = 1; cut < 6; ++cut) {
    SCOPED_TRACE(show(bytes.substr(0, cut)));
    Pipe p;
    KeyReader reader(p.read.get());
    p.send(bytes.substr(0, cut));
    // Cut right after its ESC, the ESC is the Esc key by the time the rest comes: the rest is
    // still no keys, and the paste says that the key before it was the start of its mark. Cut
    // later, nothing is a key meanwhile.
    const bool keyed = cut == 1;
    if (keyed) {
      EXPECT_EQ(keys_from(reader, 1), std::vector{head(K::key(KeyCode::Esc))});
    }
    EXPECT_EQ(reader.poll(milliseconds(50)).value(), std::nullopt);
    p.send(bytes.substr(cut));
    EXPECT_EQ(keys_from(reader, 2),
              (std::vector{marked(K::paste("dyq"), keyed ? CutMark::Tail : CutMark::None),
                           K::character('x')}));
  }

  // Bytes that begin the mark and go on as another key are that key.
  struct Case {
    std::string first, rest;
    std::vector<KeyEvent> keys;
  } cases[] = {
      {"\x1b[", "A", {K::key(KeyCode::Up)}},
      {"\x1b[2", "~", {K::key(KeyCode::Insert)}},
      {"\x1b[20", "~", {K::function_key(9)}},
      {"\x1b",
       "[2j",
       {head(K::key(KeyCode::Esc)), head(K::character('[')), head(K::character('2')),
        K::character('j')}},
      // After an Esc, "[" waits as long as a cut mark may before it is a key.
      {"\x1b", "[", {head(K::key(KeyCode::Esc)), head(K::character('['))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.first + c.rest));
    Pipe p;
    KeyReader reader(p.read.get(), QUICK);
    p.send(c.first);
    std::vector<KeyEvent> got;
    if (auto k = reader.poll(milliseconds(100)).value()) got.push_back(*k);
    p.send(c.rest);
    const std::vector<KeyEvent> rest = keys_from(reader, c.keys.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, c.keys);
  }
}

// Typed alone, Esc and Alt+[ are keys, and no later key is taken for pasted text; the rest of a
// start mark that comes next, however late, is still a paste.
TEST(KeyReaderTest, TheFirstBytesOfAStartMarkAloneAreKeysAndItsLateRestIsStillAPaste) {
  struct Case {
    std::string typed;
    K key;
  } cases[] = {
      {"\x1b", head(K::key(KeyCode::Esc))},
      {"\x1b[", head(K::character('[', MOD_ALT))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.typed));
    Pipe p;
    KeyReader reader(p.read.get(), QUICK);
    p.send(c.typed);
    EXPECT_EQ(keys_from(reader, 1), std::vector{c.key});
    EXPECT_FALSE(reader.paste_open());
    p.send("q");
    EXPECT_EQ(keys_from(reader, 1), std::vector{K::character('q')});

    // Far longer than any wait of the reader.
    p.send(c.typed);
    EXPECT_EQ(keys_from(reader, 1), std::vector{c.key});
    std::this_thread::sleep_for(QUICK.paste_stall * 3);
    p.send(std::string("\x1b[200~pasted q\x1b[201~j").substr(c.typed.size()));
    EXPECT_EQ(keys_from(reader, 2),
              (std::vector{marked(K::paste("pasted q"), CutMark::Tail), K::character('j')}));
  }
}

TEST(KeyReaderTest, ACutStartMarkThatStallsIsAStalledPaste) {
  Pipe p;
  KeyReader reader(p.read.get(), QUICK);
  p.send("\x1b[20");
  poll_until_stalled(reader);
  // The rest of the mark is no text of it.
  p.send("0~dy\x1b[201~j");
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::paste("dy"));
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::character('j'));
}

TEST(KeyReaderTest, APasteReadLateIsNotCutShortByTheTimeTheLoopWasBusy) {
  Pipe p;
  KeyReader reader(p.read.get(), QUICK);
  p.send("\x1b[200~ab");
  EXPECT_EQ(reader.poll(milliseconds(0)).value(), std::nullopt);
  // The rest arrives while the loop is busy for longer than the stall wait.
  p.send("dy");
  std::this_thread::sleep_for(QUICK.paste_stall * 2);
  EXPECT_EQ(reader.poll(milliseconds(0)).value(), std::nullopt);
  EXPECT_TRUE(reader.paste_open());
  EXPECT_FALSE(reader.paste_stalled()) << "its bytes came before the silence was judged";
  p.send("\x1b[201~j");
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::paste("abdy"));
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::character('j'));
}

TEST(KeyReaderTest, EscTwiceOrCtrlCTypedAfterAStallEndsThePaste) {
  // Esc twice before the stall is the paste's own text.
  const std::string before = "delete\ryes \x1b\x1b";
  struct Case {
    const char* name;
    std::vector<std::string> typed;  // after the stall, one write each
    std::vector<KeyEvent> keys;
  } cases[] = {
      {"Esc twice", {"q\x1b\x1b"}, {K::paste(before + "q")}},
      {"Esc, a pause, Esc", {"\x1b", "\x1b"}, {K::paste(before)}},
      {"Ctrl+C", {"\x03"}, {K::paste(before), K::character('c', MOD_CONTROL)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    KeyReader reader(p.read.get(), QUICK);
    p.send("\x1b[200~" + before);
    poll_until_stalled(reader);
    for (size_t i = 0; i + 1 < c.typed.size(); ++i) {
      p.send(c.typed[i]);
      EXPECT_EQ(reader.poll(milliseconds(100)).value(), std::nullopt);
    }
    p.send(c.typed.back());
    EXPECT_EQ(keys_from(reader, c.keys.size()), c.keys);
    EXPECT_FALSE(reader.paste_open());
    p.send("j");
    EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::character('j'));
  }

  // Pasted bytes go on at once after Esc twice: that is no ending, however the paste stalled.
  Pipe p;
  KeyReader reader(p.read.get(), QUICK);
  p.send("\x1b[200~a");
  poll_until_stalled(reader);
  p.send(
      "\x1b\x1b"
      "dy");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reader.poll(milliseconds(50)).value(), std::nullopt);
  EXPECT_TRUE(reader.paste_open());
  // A cut start mark ended so gives nothing, and the keys after it are keys again.
  Pipe cut;
  KeyReader cut_reader(cut.read.get(), QUICK);
  cut.send("\x1b[2");
  poll_until_stalled(cut_reader);
  cut.send("\x1b\x1b");
  poll_while(cut_reader, [&] { return cut_reader.paste_open(); });
  cut.send("j");
  EXPECT_EQ(cut_reader.poll(milliseconds(100)).value(), K::character('j'));
}

TEST(KeyReaderTest, MouseReportsGiveNoKeyAndTheEndOfInputIsAnError) {
  Pipe p;
  KeyReader reader(p.read.get());
  p.send("\x1b[<0;3;4M");
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), std::nullopt);
  p.send("\x1b[<0;3;4Mx");
  EXPECT_EQ(reader.poll(milliseconds(100)).value(), K::character('x'));
  p.write.reset();
  const auto end = reader.poll(milliseconds(100));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind(), StorageError::Kind::Io);
}

}  // namespace
}  // namespace ferrylo::tui
