// The DEFLATE decoder: a corpus from gzip, Python's zlib, pigz -11 and
// zopfli decoded whole, one byte per call and in a measuring pass; streams
// built bit by bit for the rejections and the lenient corners; output areas
// cut short at every kind of boundary.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/errno.h"
#include "core/heap.h"
#include "core/inflate.h"

using namespace nimb;

namespace {

using bytes = std::vector<uint8_t>;

struct decoded {
	int rc;
	bool finished;
	bool in_progress;
	size_t consumed;
	size_t produced;
	bytes data; // the area as left
};

// Decodes with the input in pieces of at most `piece` bytes (0: one piece),
// each in an allocation of its own size, into an exactly sized area, so that
// AddressSanitizer sees any access outside either.
decoded run(inflate_format format, const bytes& stream, size_t area_len, size_t piece = 0) {
	auto state = std::make_unique<inflate_state>();
	inflate_init(state.get(), format);
	std::unique_ptr<uint8_t[]> area(new uint8_t[area_len ? area_len : 1]());
	inflate_chunk out;
	inflate_chunk_init(&out, area_len ? area.get() : nullptr, 0, area_len);
	size_t pos = 0;
	int rc = 0;
	std::unique_ptr<uint8_t[]> copy;
	size_t copy_len = SIZE_MAX;
	do {
		size_t n = stream.size() - pos;
		if (piece && piece < n)
			n = piece;
		if (n != copy_len) {
			copy.reset(new uint8_t[n ? n : 1]);
			copy_len = n;
		}
		if (n)
			std::memcpy(copy.get(), stream.data() + pos, n);
		inflate_chunk in;
		inflate_chunk_init(&in, copy.get(), 0, n);
		rc = inflate_step(state.get(), &in, &out);
		pos += in.offset;
		if (rc || inflate_finished(state.get()))
			break;
	} while (pos < stream.size());
	return { rc, inflate_finished(state.get()), inflate_in_progress(state.get()), pos, out.offset,
		bytes(area.get(), area.get() + area_len) };
}

bytes read_file(const std::string& path) {
	bytes data;
	FILE* f = std::fopen(path.c_str(), "rb");
	EXPECT_NE(f, nullptr) << path;
	if (!f)
		return data;
	uint8_t buf[65536];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
		data.insert(data.end(), buf, buf + n);
	std::fclose(f);
	return data;
}

int inval(uint32_t uniq) { return make_error(POSIX_EINVAL, FILENO_inflate, uniq); }
int notsup(uint32_t uniq) { return make_error(POSIX_ENOTSUP, FILENO_inflate, uniq); }

class inflate_test : public ::testing::Test {
protected:
	void SetUp() override { free_at_start = heap_free_bytes(); }
	void TearDown() override { EXPECT_EQ(heap_free_bytes(), free_at_start) << "heap leak"; }
	size_t free_at_start = 0;
};

// ---- The corpus ----

TEST_F(inflate_test, corpus_decodes_byte_exact_whole_bytewise_and_measured) {
	char dir_template[] = "/tmp/nimb-inflate-XXXXXX";
	ASSERT_NE(mkdtemp(dir_template), nullptr);
	std::string dir = dir_template;
	std::string script = (std::filesystem::path(__FILE__).parent_path() / "make_corpus.py").string();
	ASSERT_EQ(std::system(("python3 '" + script + "' '" + dir + "'").c_str()), 0);

	std::ifstream manifest(dir + "/manifest");
	std::string line;
	size_t streams = 0, fixtures = 0;
	std::map<std::string, bytes> inputs;
	while (std::getline(manifest, line)) {
		std::istringstream fields(line);
		std::string name, fmt, input;
		fields >> name >> fmt >> input;
		SCOPED_TRACE(name);
		bytes stream = read_file(name[0] == '/' ? name : dir + "/" + name);
		if (!inputs.count(input))
			inputs[input] = read_file(dir + "/" + input + ".in");
		const bytes& want = inputs[input];
		inflate_format format = fmt == "zlib" ? INFLATE_ZLIB : INFLATE_RAW;
		fixtures += name[0] == '/';

		decoded measure = run(format, stream, 0);
		ASSERT_EQ(measure.rc, 0);
		ASSERT_TRUE(measure.finished);
		EXPECT_EQ(measure.produced, want.size());
		EXPECT_EQ(measure.consumed, stream.size());

		decoded whole = run(format, stream, want.size());
		ASSERT_EQ(whole.rc, 0);
		EXPECT_TRUE(whole.finished);
		EXPECT_EQ(whole.consumed, stream.size());
		EXPECT_TRUE(whole.data == want);

		decoded bytewise = run(format, stream, want.size(), 1);
		ASSERT_EQ(bytewise.rc, 0);
		EXPECT_TRUE(bytewise.finished);
		EXPECT_TRUE(bytewise.data == want);
		streams++;
	}
	EXPECT_GT(streams, 600u);
	EXPECT_GE(fixtures, 9u);
	std::filesystem::remove_all(dir);
}

// An area cut short anywhere (inside a literal run, a match, a stored
// block) holds the prefix, and the count still reaches the full size: the
// part of a match beyond the area is neither written nor read.
TEST_F(inflate_test, short_area_holds_prefix_and_counts_on) {
	bytes text;
	for (int i = 0; i < 3000; i++) {
		std::string s = "line " + std::to_string(i * 7919 % 1000) + " of many, ";
		text.insert(text.end(), s.begin(), s.end());
		text.insert(text.end(), static_cast<size_t>(i % 37), static_cast<uint8_t>('a' + i % 3));
	}
	for (int level : { 0, 1, 9 }) {
		uLongf n = compressBound(text.size());
		bytes z(n);
		ASSERT_EQ(compress2(z.data(), &n, text.data(), text.size(), level), Z_OK);
		z.resize(n);
		for (size_t cut : { size_t(1), size_t(299), size_t(300), size_t(301), size_t(4096),
				 size_t(65535), size_t(65536), size_t(65537), text.size() / 2, text.size() - 1 }) {
			SCOPED_TRACE("level " + std::to_string(level) + " cut " + std::to_string(cut));
			for (size_t piece : { size_t(0), size_t(1), size_t(13) }) {
				decoded d = run(INFLATE_ZLIB, z, cut, piece);
				ASSERT_EQ(d.rc, 0);
				EXPECT_TRUE(d.finished);
				EXPECT_EQ(d.produced, text.size());
				EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), text.begin()));
			}
		}
	}
}

// ---- Streams built bit by bit ----

// Writes bits least significant first; Huffman codes go most significant
// bit first, as DEFLATE sends them.
class bit_writer {
public:
	void bits(uint32_t value, unsigned n) {
		for (unsigned i = 0; i < n; i++)
			bit((value >> i) & 1);
	}
	void code(uint32_t code, unsigned len) {
		for (unsigned i = len; i-- > 0;)
			bit((code >> i) & 1);
	}
	void align() {
		while (nbits)
			bit(0);
	}
	void byte(uint8_t b) {
		align();
		out.push_back(b);
	}
	bytes done() {
		align();
		return out;
	}

private:
	void bit(unsigned b) {
		if (nbits == 0)
			out.push_back(0);
		out.back() |= static_cast<uint8_t>(b << nbits);
		nbits = (nbits + 1) & 7;
	}
	bytes out;
	unsigned nbits = 0;
};

// Canonical codes for a list of lengths.
std::vector<uint32_t> canonical(const std::vector<uint8_t>& lengths) {
	unsigned count[16] = {}, next[16] = {};
	for (uint8_t l : lengths)
		count[l]++;
	count[0] = 0;
	for (unsigned len = 1, code = 0; len < 16; len++) {
		code = (code + count[len - 1]) << 1;
		next[len] = code;
	}
	std::vector<uint32_t> codes(lengths.size());
	for (size_t s = 0; s < lengths.size(); s++)
		if (lengths[s])
			codes[s] = next[lengths[s]]++;
	return codes;
}

// Fixed-code symbols.
void fixed_litlen(bit_writer& w, unsigned sym) {
	if (sym < 144)
		w.code(0x30 + sym, 8);
	else if (sym < 256)
		w.code(0x190 + sym - 144, 9);
	else if (sym < 280)
		w.code(sym - 256, 7);
	else
		w.code(0xc0 + sym - 280, 8);
}

// A dynamic block header.  The code-length code gives every length symbol
// 0..15 four bits and 16..18 none, unless `codelen` says otherwise; `seq`
// is the code-length symbols to send (with extra bits), by default the
// lengths themselves.
struct dynamic_block {
	std::vector<uint8_t> litlen;
	std::vector<uint8_t> dist;
	std::vector<uint8_t> codelen = std::vector<uint8_t>{ 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 0, 0, 0 };
	std::vector<std::pair<unsigned, unsigned>> seq; // symbol, extra value

	void write(bit_writer& w, bool final) const {
		static const uint8_t order[19] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };
		w.bits(final, 1);
		w.bits(2, 2);
		w.bits(static_cast<uint32_t>(litlen.size() - 257), 5);
		w.bits(static_cast<uint32_t>(dist.size() - 1), 5);
		w.bits(19 - 4, 4);
		for (uint8_t s : order)
			w.bits(codelen[s], 3);
		auto codes = canonical(codelen);
		auto send = [&](unsigned sym, unsigned extra) {
			w.code(codes[sym], codelen[sym]);
			if (sym == 16)
				w.bits(extra, 2);
			else if (sym == 17)
				w.bits(extra, 3);
			else if (sym == 18)
				w.bits(extra, 7);
		};
		if (!seq.empty()) {
			for (auto [sym, extra] : seq)
				send(sym, extra);
		} else {
			for (uint8_t l : litlen)
				send(l, 0);
			for (uint8_t l : dist)
				send(l, 0);
		}
	}
};

// Lit/len lengths with 'a', 'b' and 256 to 258 in use, a complete code.
std::vector<uint8_t> small_litlen() {
	std::vector<uint8_t> l(259, 0);
	l['a'] = 2;
	l['b'] = 2;
	l[256] = 2;
	l[257] = 3;
	l[258] = 3;
	return l;
}

TEST_F(inflate_test, rejections_give_the_error_and_stay_failed) {
	struct rejection {
		const char* name;
		inflate_format format;
		bytes stream;
		int rc;
	};
	std::vector<rejection> cases;

	{ // LEN and NLEN that disagree.
		bit_writer w;
		w.bits(1, 1);
		w.bits(0, 2);
		for (uint8_t b : { 0x05, 0x00, 0xfa, 0xfe })
			w.byte(b);
		cases.push_back({ "stored length complement", INFLATE_RAW, w.done(), inval(INFLATE_EINVAL_STORED_LENGTH) });
	}
	{ // Three literals, then a match of distance 4 at output offset 3.
		bit_writer w;
		w.bits(1, 1);
		w.bits(1, 2);
		for (unsigned c : { 'x', 'y', 'z' })
			fixed_litlen(w, c);
		fixed_litlen(w, 257);
		w.code(3, 5); // distance 4
		fixed_litlen(w, 256);
		cases.push_back({ "distance before the start", INFLATE_RAW, w.done(), inval(INFLATE_EINVAL_DISTANCE) });
	}
	for (unsigned sym : { 30u, 31u }) {
		bit_writer w;
		w.bits(1, 1);
		w.bits(1, 2);
		fixed_litlen(w, 'x');
		fixed_litlen(w, 257);
		w.code(sym, 5);
		cases.push_back({ "distance symbol 30/31", INFLATE_RAW, w.done(), inval(INFLATE_EINVAL_DISTANCE_CODE) });
	}
	{
		bit_writer w;
		w.bits(1, 1);
		w.bits(3, 2);
		cases.push_back({ "block type 3", INFLATE_RAW, w.done(), notsup(INFLATE_ENOTSUP_BLOCK) });
	}
	cases.push_back({ "zlib method 7", INFLATE_ZLIB, { 0x77, 0x01, 0x03, 0x00 }, notsup(INFLATE_ENOTSUP_METHOD) });
	cases.push_back({ "zlib dictionary", INFLATE_ZLIB, { 0x78, 0xbb, 0, 0, 0, 1, 0x03, 0x00 },
		notsup(INFLATE_ENOTSUP_DICTIONARY) });
	{ // Only the end-of-block code: half the code space unused.
		dynamic_block b;
		b.litlen.assign(257, 0);
		b.litlen[256] = 1;
		b.dist = { 1, 1 };
		bit_writer w;
		b.write(w, true);
		w.code(0, 1);
		cases.push_back({ "incomplete lit/len code", INFLATE_RAW, w.done(), inval(INFLATE_EINVAL_INCOMPLETE) });
	}
	{
		dynamic_block b;
		b.litlen = small_litlen();
		b.litlen['c'] = 1;
		b.dist = { 1, 1 };
		bit_writer w;
		b.write(w, true);
		cases.push_back({ "over-subscribed lit/len code", INFLATE_RAW, w.done(), inval(INFLATE_EINVAL_OVERSUBSCRIBED) });
	}
	{ // One distance code in use among several declared: incomplete (zlib
	  // would take it; this decoder is stricter).
		dynamic_block b;
		b.litlen = small_litlen();
		b.dist = { 0, 1, 0, 0 };
		bit_writer w;
		b.write(w, true);
		cases.push_back({ "incomplete distance code", INFLATE_RAW, w.done(), inval(INFLATE_EINVAL_INCOMPLETE) });
	}
	{ // No distance codes at all, with several declared.
		dynamic_block b;
		b.litlen = small_litlen();
		b.dist = { 0, 0 };
		bit_writer w;
		b.write(w, true);
		cases.push_back({ "empty distance code", INFLATE_RAW, w.done(), inval(INFLATE_EINVAL_INCOMPLETE) });
	}
	{
		dynamic_block b;
		b.litlen = small_litlen();
		b.dist = { 1, 1 };
		b.codelen = { 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 0, 0, 0, 0 };
		bit_writer w;
		b.write(w, true);
		cases.push_back({ "incomplete code-length code", INFLATE_RAW, w.done(), inval(INFLATE_EINVAL_INCOMPLETE) });
	}

	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		for (size_t piece : { size_t(0), size_t(1) }) {
			decoded d = run(c.format, c.stream, 64, piece);
			EXPECT_EQ(d.rc, c.rc);
			EXPECT_FALSE(d.finished);
		}
		// Once failed, the state gives the same error without reading.
		auto state = std::make_unique<inflate_state>();
		inflate_init(state.get(), c.format);
		uint8_t area[64];
		inflate_chunk in, out;
		inflate_chunk_init(&in, c.stream.data(), 0, c.stream.size());
		inflate_chunk_init(&out, area, 0, sizeof(area));
		ASSERT_EQ(inflate_step(state.get(), &in, &out), c.rc);
		inflate_chunk_init(&in, c.stream.data(), 0, c.stream.size());
		EXPECT_EQ(inflate_step(state.get(), &in, &out), c.rc);
		EXPECT_EQ(in.offset, 0u);
	}
}

// What this decoder takes where zlib refuses or the standard is silent.
TEST_F(inflate_test, lenient_corners_decode) {
	{ // A lone declared distance code, whatever its length, is two 1-bit codes.
		for (uint8_t len : { 0, 1, 5 }) {
			dynamic_block b;
			b.litlen = small_litlen();
			b.dist = { len };
			bit_writer w;
			b.write(w, true);
			auto lc = canonical(b.litlen);
			w.code(lc['a'], 2);
			w.code(lc[257], 3); // length 3
			w.code(0, 1);       // distance 1
			w.code(lc['b'], 2);
			w.code(lc[258], 3); // length 4
			w.code(1, 1);       // distance 2
			w.code(lc[256], 2);
			decoded d = run(INFLATE_RAW, w.done(), 16);
			ASSERT_EQ(d.rc, 0) << int(len);
			EXPECT_TRUE(d.finished);
			EXPECT_EQ(std::string(d.data.begin(), d.data.begin() + static_cast<long>(d.produced)), "aaaababab");
		}
	}
	{ // A 16 first repeats zero; a repeat past the declared count is cut
	  // off; 286 and 287, declared and used, mean 258.
		dynamic_block b;
		b.litlen.assign(288, 0);
		b.dist = { 1, 1 };
		b.codelen.assign(19, 0);
		b.codelen[1] = b.codelen[2] = b.codelen[16] = b.codelen[18] = 2;
		b.seq = { { 16, 3 },                         // 0..5: 0
			{ 18, 80 }, { 2, 0 },                    // 6..96: 0, 'a': 2
			{ 18, 127 }, { 18, 9 }, { 2, 0 },        // 98..255: 0, 256: 2
			{ 18, 18 }, { 2, 0 }, { 2, 0 },          // 257..285: 0, 286, 287: 2
			{ 1, 0 }, { 16, 3 } };                   // distances 1, 1 (and 5 cut off)
		b.litlen['a'] = b.litlen[256] = b.litlen[286] = b.litlen[287] = 2;
		auto lc = canonical(b.litlen);
		bit_writer w;
		b.write(w, true);
		w.code(lc['a'], 2);
		w.code(lc[286], 2);
		w.code(0, 1);
		w.code(lc[287], 2);
		w.code(0, 1);
		w.code(lc[256], 2);
		decoded d = run(INFLATE_RAW, w.done(), 1 + 2 * 258);
		ASSERT_EQ(d.rc, 0);
		EXPECT_TRUE(d.finished);
		EXPECT_EQ(d.produced, 1u + 2 * 258);
		EXPECT_EQ(d.data, bytes(1 + 2 * 258, 'a'));
	}
	{ // Symbol 286 in a fixed block is a length of 258.
		bit_writer w;
		w.bits(1, 1);
		w.bits(1, 2);
		fixed_litlen(w, 'q');
		fixed_litlen(w, 286);
		w.code(0, 5);
		fixed_litlen(w, 287);
		w.code(0, 5);
		fixed_litlen(w, 256);
		decoded d = run(INFLATE_RAW, w.done(), 1 + 2 * 258);
		ASSERT_EQ(d.rc, 0);
		EXPECT_EQ(d.produced, 1u + 2 * 258);
		EXPECT_EQ(d.data, bytes(1 + 2 * 258, 'q'));
	}
}

TEST_F(inflate_test, zlib_trailer_checked_when_output_is_whole) {
	const std::string text = "checksummed text, checksummed text, checksummed text";
	uLongf n = compressBound(text.size());
	bytes z(n);
	ASSERT_EQ(compress2(z.data(), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9), Z_OK);
	z.resize(n);
	z.back() ^= 1;
	// The measuring pass cannot check the sum and accepts the stream.
	decoded measure = run(INFLATE_ZLIB, z, 0);
	EXPECT_EQ(measure.rc, 0);
	EXPECT_TRUE(measure.finished);
	EXPECT_EQ(measure.produced, text.size());
	for (size_t piece : { size_t(0), size_t(1) }) {
		decoded whole = run(INFLATE_ZLIB, z, text.size(), piece);
		EXPECT_EQ(whole.rc, inval(INFLATE_EINVAL_ADLER));
	}
	z.back() ^= 1;
	EXPECT_EQ(run(INFLATE_ZLIB, z, text.size()).rc, 0);
}

TEST_F(inflate_test, truncated_stream_leaves_a_resume_point) {
	bytes text(5000);
	for (size_t i = 0; i < text.size(); i++)
		text[i] = static_cast<uint8_t>("truncate me "[i % 12] + i / 700);
	z_stream zs{};
	ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
	bytes raw(deflateBound(&zs, text.size()));
	zs.next_in = text.data();
	zs.avail_in = static_cast<uInt>(text.size());
	zs.next_out = raw.data();
	zs.avail_out = static_cast<uInt>(raw.size());
	ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
	raw.resize(zs.total_out);
	deflateEnd(&zs);

	for (size_t cut = 0; cut < raw.size(); cut += cut < 20 ? 1 : 97) {
		SCOPED_TRACE(cut);
		decoded d = run(INFLATE_RAW, bytes(raw.begin(), raw.begin() + static_cast<long>(cut)), text.size());
		EXPECT_EQ(d.rc, 0);
		EXPECT_FALSE(d.finished);
		EXPECT_TRUE(d.in_progress);
		EXPECT_EQ(d.consumed, cut);
		EXPECT_TRUE(std::equal(d.data.begin(), d.data.begin() + static_cast<long>(d.produced), text.begin()));
	}
	// A finished state reads nothing further.
	bytes padded = raw;
	padded.insert(padded.end(), { 1, 2, 3 });
	decoded d = run(INFLATE_RAW, padded, text.size());
	EXPECT_TRUE(d.finished);
	EXPECT_FALSE(d.in_progress);
	EXPECT_EQ(d.consumed, raw.size());
	EXPECT_TRUE(d.data == text);
}

} // namespace
