#include "utils/http_client/content_decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace korvi::http_client {
namespace {

// The output buffer: grown by doubling up to one byte past the limit, so that
// an output beyond it shows as a full buffer that still wants room.
class Output {
public:
    Output(std::string& out, std::size_t expected, std::uint64_t limit, ResponseMemory& memory,
           std::uint64_t memory_limit)
        : out_(out), limit_(limit), memory_(memory), memory_limit_(memory_limit), first_(expected) {}

    // Room for more output; false when the limit is passed or the budget is out.
    bool grow() {
        const std::uint64_t cap = limit_ + 1;
        std::uint64_t next = out_.empty() ? std::min<std::uint64_t>(first_, cap) : std::min<std::uint64_t>(out_.size() * 2, cap);
        if (next <= out_.size()) {
            over_limit_ = true;
            return false;
        }
        if (!memory_.reserve(out_, next, memory_limit_)) {
            out_of_memory_ = true;
            return false;
        }
        out_.resize(next);
        return true;
    }
    char* at(std::size_t produced) { return out_.data() + produced; }
    std::size_t size() const { return out_.size(); }

    Decoding finish(bool complete, std::size_t produced) {
        if (complete && produced <= limit_) {
            out_.resize(produced);
            return Decoding::decoded;
        }
        memory_.free(out_);
        return out_of_memory_ ? Decoding::out_of_memory : Decoding::failed;
    }

private:
    std::string& out_;
    std::uint64_t limit_;
    ResponseMemory& memory_;
    std::uint64_t memory_limit_;
    std::size_t first_;
    bool over_limit_ = false;
    bool out_of_memory_ = false;
};

std::size_t first_guess(std::string_view wire) { return std::max<std::size_t>(wire.size() * 4, 16 * 1024); }

Decoding inflate_body(std::string_view wire, bool gzip, Output& output) {
    z_stream zs{};
    if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : -MAX_WBITS) != Z_OK) return output.finish(false, 0);
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(wire.data()));
    // zlib counts in 32 bits; the wire body is bounded far below that.
    zs.avail_in = static_cast<uInt>(wire.size());
    std::size_t produced = 0;
    for (;;) {
        if (produced == output.size() && !output.grow()) return output.finish(false, produced);
        zs.next_out = reinterpret_cast<Bytef*>(output.at(produced));
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(output.size() - produced, UINT32_MAX));
        const uInt room = zs.avail_out;
        int rc = inflate(&zs, Z_NO_FLUSH);
        produced += room - zs.avail_out;
        if (rc == Z_STREAM_END) return output.finish(true, produced);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && zs.avail_out > 0) return output.finish(false, produced);  // cut short
        if (rc != Z_OK && rc != Z_BUF_ERROR) return output.finish(false, produced);
    }
}

Decoding brotli_body(std::string_view wire, Output& output) {
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) return output.finish(false, 0);
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(wire.data());
    std::size_t avail_in = wire.size();
    std::size_t produced = 0;
    for (;;) {
        if (produced == output.size() && !output.grow()) return output.finish(false, produced);
        auto* next_out = reinterpret_cast<std::uint8_t*>(output.at(produced));
        std::size_t avail_out = output.size() - produced;
        const std::size_t room = avail_out;
        auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced += room - avail_out;
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) return output.finish(true, produced);
        if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return output.finish(false, produced);
    }
}

}  // namespace

bool has_decoder(std::string_view coding) { return coding == "gzip" || coding == "deflate" || coding == "br"; }

Decoding decode_content(std::string_view coding, std::string_view wire, std::string& out, std::uint64_t output_limit,
                        ResponseMemory& memory, std::uint64_t memory_limit) {
    memory.free(out);
    Output output(out, first_guess(wire), output_limit, memory, memory_limit);
    if (coding == "gzip") return inflate_body(wire, true, output);
    if (coding == "deflate") return inflate_body(wire, false, output);
    if (coding == "br") return brotli_body(wire, output);
    return Decoding::failed;
}

}  // namespace korvi::http_client
