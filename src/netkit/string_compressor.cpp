/*
 * Builds one static canonical Huffman code from a fixed table of byte weights and uses it to write
 * and read strings on a BitStream. byteWeights gives each byte a weight, codeLengths turns the
 * weights into code lengths, and the constructor hands out canonical codes in (length, value)
 * order while filling the per-length decoding tables. encode writes the total bit count and then
 * each byte's code. decode checks that the announced bits are present, matches them one bit at a
 * time against those tables, and rewinds the read offset on failure. The single instance is built
 * on the first call to instance().
 */
#include "netkit/string_compressor.h"

#include <algorithm>
#include <queue>
#include <stdexcept>

#include "netkit/bit_stream.h"

namespace netkit {
namespace {

// Relative weights of byte values in the texts this game sends: player and
// NPC names, chat, instance names such as ITMW_1H_SWORD, world file names.
// Every byte keeps a weight so that any text can be sent.
std::array<uint32_t, 256> byteWeights() {
  std::array<uint32_t, 256> w{};
  // Every byte starts at weight 1, never 0, so every byte value gets a code and any text can be
  // encoded.
  w.fill(1);
  for (int b = 128; b < 256; ++b) w[b] = 2;  // UTF-8 letters of European languages
  w['\n'] = 40;
  w['\t'] = 10;
  w['\r'] = 5;
  const char* lower = "etaoinsrhldcumfpgwybvkxjqz";
  const uint32_t lowerW[] = {1100, 800, 750, 700, 680, 670, 620, 600, 450, 400, 380, 280, 270,
                             250,  210, 200, 190, 180, 180, 140, 100, 80,  25,  20,  15,  15};
  const char* upper = "EATIONSRHLCDMPUGBFWYVKXJQZ";
  const uint32_t upperW[] = {180, 150, 140, 130, 120, 120, 120, 110, 90, 90, 80, 80, 80,
                             70,  60,  50,  50,  50,  50,  30,  30,  30, 20, 15, 15, 15};
  for (int i = 0; i < 26; ++i) {
    w[static_cast<uint8_t>(lower[i])] = lowerW[i];
    w[static_cast<uint8_t>(upper[i])] = upperW[i];
  }
  const uint32_t digitW[] = {120, 120, 90, 70, 60, 60, 50, 50, 50, 50};
  for (int i = 0; i < 10; ++i) w['0' + i] = digitW[i];
  const struct {
    char c;
    uint32_t weight;
  } punct[] = {{' ', 1800}, {'.', 120}, {',', 110}, {'_', 100}, {'-', 40}, {'!', 30}, {'?', 30},
               {'\'', 30},  {':', 30},  {'/', 30},  {'"', 25},  {'(', 20}, {')', 20}, {';', 15},
               {'=', 15},   {'|', 10},  {'#', 10},  {'+', 10},  {'%', 8},  {'&', 8},  {'*', 8},
               {'[', 8},    {']', 8},   {'\\', 6},  {'<', 5},   {'>', 5},  {'@', 5},  {'{', 5},
               {'}', 5},    {'$', 5},   {'^', 3},   {'`', 3},   {'~', 3}};
  for (const auto& p : punct) w[static_cast<uint8_t>(p.c)] = p.weight;
  return w;
}

// Huffman code lengths with deterministic tie-breaking (weight, then age).
std::array<uint8_t, 256> codeLengths(const std::array<uint32_t, 256>& weights) {
  struct Node {
    uint64_t weight;
    uint32_t order;
    int index;
  };
  // Comparator for a min-heap: the lightest node comes out first, and among equal weights the
  // lower order does, so the tree and its lengths come out the same on every build.
  auto later = [](const Node& a, const Node& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.order > b.order;
  };
  std::priority_queue<Node, std::vector<Node>, decltype(later)> heap(later);
  // 256 leaves plus at most 255 merged nodes make 511 entries; the root keeps -1 as its parent.
  std::vector<int> parent(511, -1);
  for (int s = 0; s < 256; ++s) heap.push({weights[s], static_cast<uint32_t>(s), s});
  int next = 256;
  while (heap.size() > 1) {
    Node a = heap.top();
    heap.pop();
    Node b = heap.top();
    heap.pop();
    // The two lightest nodes become children of a new node whose order (256 and up) ranks it after
    // every leaf of equal weight.
    parent[a.index] = next;
    parent[b.index] = next;
    heap.push({a.weight + b.weight, static_cast<uint32_t>(next), next});
    ++next;
  }
  std::array<uint8_t, 256> lengths{};
  for (int s = 0; s < 256; ++s) {
    int depth = 0;
    // A byte's code length is the number of parent links up to the root: a leaf three merges below
    // the root gets length 3.
    for (int n = s; parent[n] != -1; n = parent[n]) ++depth;
    lengths[s] = static_cast<uint8_t>(depth);
  }
  return lengths;
}

}  // namespace

const StringCompressor& StringCompressor::instance() {
  static const StringCompressor compressor;
  return compressor;
}

StringCompressor::StringCompressor() {
  lengths_ = codeLengths(byteWeights());
  sorted_.resize(256);
  for (int s = 0; s < 256; ++s) sorted_[s] = static_cast<uint8_t>(s);
  // stable_sort keeps bytes of equal length in value order, which the canonical (length, value)
  // ordering requires.
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [&](uint8_t a, uint8_t b) { return lengths_[a] < lengths_[b]; });
  uint32_t code = 0;
  // prev starts at the shortest length, so the first shift is 0 and the first code is all zeros.
  unsigned prev = lengths_[sorted_[0]];
  for (size_t i = 0; i < sorted_.size(); ++i) {
    const uint8_t s = sorted_[i];
    const unsigned len = lengths_[s];
    // Codes are held in uint32_t, so a tree deeper than 32 cannot be used.
    if (len > kMaxLength) throw std::logic_error("string code table too deep");
    // Canonical step: when the length grows, the next code is shifted left by the difference;
    // lengths 2, 2, 3 give 00, 01 and then 10 shifted to 100.
    code <<= (len - prev);
    prev = len;
    // For each length this records its first code and where its bytes begin in sorted_, which is
    // all decode needs to map a code back to a byte.
    if (count_[len] == 0) {
      firstCode_[len] = code;
      offset_[len] = static_cast<uint32_t>(i);
    }
    ++count_[len];
    codes_[s] = code++;
    maxLength_ = std::max(maxLength_, len);
    minLength_ = std::min(minLength_, len);
  }
}

void StringCompressor::encode(std::string_view text, uint32_t maxChars, BitStream& out) const {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  // maxChars 0 means no limit; otherwise only the first maxChars bytes are sent.
  if (maxChars != 0 && text.size() > maxChars) text = text.substr(0, maxChars);
  uint64_t bits = 0;
  size_t chars = 0;
  for (; chars < text.size(); ++chars) {
    const unsigned len = lengths_[static_cast<uint8_t>(text[chars])];
    if (bits + len > UINT32_MAX) break;  // the length prefix is 32-bit
    bits += len;
  }
  // The prefix counts only the bytes that fit under the 32-bit limit, and the loop below writes
  // exactly those.
  out.writeCompressed(static_cast<uint32_t>(bits));
  for (size_t i = 0; i < chars; ++i) {
    const auto s = static_cast<uint8_t>(text[i]);
    out.writeUInt(codes_[s], lengths_[s]);
  }
}

bool StringCompressor::decode(BitStream& in, uint32_t maxChars, std::string& text) const {
  text.clear();
  // Saved so that every failure after the length prefix puts the read offset back where the string
  // began.
  const uint32_t start = in.readOffset();
  uint32_t bits = 0;
  if (!in.readCompressed(bits)) return false;
  if (in.bitsUnread() < bits) {
    in.setReadOffset(start);
    return false;
  }
  const size_t cap = maxChars == 0 ? SIZE_MAX : maxChars;
  // The reservation is capped by the number of codes the announced bits can hold: 40 bits with a
  // shortest code of 3 allow at most 13 bytes, so a large announced length reserves no more than
  // the checked bits can hold.
  text.reserve(std::min<size_t>(cap, bits / minLength_));
  bool ended = false;  // a NUL ends the text; later codes are walked but dropped
  uint32_t code = 0;
  unsigned len = 0;
  const uint8_t* buf = in.data();
  const uint32_t first = in.readOffset();
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t at = first + i;  // inside the stream: the length was checked above
    // Bits are read most significant first within each byte: bit at sits in byte at / 8, at
    // position 7 - at % 8.
    code = (code << 1) | ((buf[at >> 3] >> (7 - (at & 7))) & 1u);
    // A code longer than any in the table cannot match; breaking leaves len nonzero, so the check
    // after the loop fails.
    if (++len > maxLength_) break;
    // A code of this length is valid when it lies in [firstCode_[len], firstCode_[len] +
    // count_[len]); its distance from the first code indexes that length's run in sorted_.
    if (count_[len] != 0 && code >= firstCode_[len] && code - firstCode_[len] < count_[len]) {
      const uint8_t symbol = sorted_[offset_[len] + (code - firstCode_[len])];
      // After a NUL, the remaining codes are still consumed, so the offset below lands past the
      // whole string.
      if (symbol == 0) ended = true;
      if (!ended && text.size() < cap) text.push_back(static_cast<char>(symbol));
      code = 0;
      len = 0;
    }
  }
  if (len != 0) {  // the announced bits end inside a code
    text.clear();
    in.setReadOffset(start);
    return false;
  }
  // Success moves the offset past every announced bit, including codes dropped after a NUL or past
  // the cap.
  in.setReadOffset(first + bits);
  return true;
}

}  // namespace netkit
