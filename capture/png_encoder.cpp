#include "capture/png_encoder.h"

#include "capture/output_size.h"
#include "capture/row_strips.h"

#include <isa-l/igzip_lib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace capture {

namespace {

// Frames are encoded for speed: every row with the Sub filter (each byte less the same byte of
// the pixel to its left, so flat areas and gradients become runs of small numbers, which is most
// of a screen) and ISA-L's fastest deflate level, which packs screen content about as tightly as
// zlib's fastest level in a sixth of the time. Strips of rows are compressed side by side as
// pieces of one zlib stream, each ending on a byte boundary, so the frame is still one ordinary
// PNG.
constexpr int isal_level = 1;
constexpr int min_strip_rows = 64;

// The filter reads packed RGB rows; screen pixels arrive in other layouts.
bool is_packed_rgb(ImageView const& image)
{
    auto const& layout = image.layout;
    return layout.bytes_per_pixel == 3 && layout.red == 0 && layout.green == 1 && layout.blue == 2;
}

// Room for at least a number of bytes, kept when it is large enough; never cleared. It grows with
// a quarter to spare, so that strips a row larger than the last still fit.
class Buffer {
public:
    std::uint8_t* room_for(std::size_t bytes)
    {
        if (m_size < bytes) {
            m_size = bytes + bytes / 4;
            m_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(m_size);
        }
        return m_bytes.get();
    }
    std::uint8_t const* data() const { return m_bytes.get(); }

private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_size = 0;
};

// What compressing a strip needs: ISA-L's state (over 100 KiB), its level buffer, the filtered
// rows and the output. They are kept from frame to frame (see `StripBufferPool`).
struct StripBuffers {
    isal_zstream stream;
    Buffer level_buffer;
    Buffer filtered;
    Buffer deflated; // raw deflate data, without zlib header or trailer
};

// Memory fresh from the system costs a page fault per page at its first use, which made
// compressing a frame take several times as long, and the first frame of a share pay for all of
// it; so strips take their buffers from here and give them back. It holds as many sets as strips
// were ever compressed at the same time.
class StripBufferPool {
public:
    struct GiveBack {
        void operator()(StripBuffers* buffers) const { shared().give_back(std::unique_ptr<StripBuffers>(buffers)); }
    };
    // Back in the pool when it goes out of scope.
    using Lease = std::unique_ptr<StripBuffers, GiveBack>;

    static StripBufferPool& shared()
    {
        static StripBufferPool pool;
        return pool;
    }
    Lease take()
    {
        std::unique_ptr<StripBuffers> buffers;
        {
            std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                buffers = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        if (!buffers)
            buffers = std::make_unique<StripBuffers>();
        return Lease(buffers.release());
    }

private:
    void give_back(std::unique_ptr<StripBuffers> buffers)
    {
        std::lock_guard lock(m_mutex);
        m_free.push_back(std::move(buffers));
    }

    std::mutex m_mutex;
    std::vector<std::unique_ptr<StripBuffers>> m_free;
};

struct Strip {
    StripBufferPool::Lease buffers;
    std::size_t deflated_bytes = 0;
    std::uint32_t adler = 1; // Adler-32 of the strip's filtered bytes
    std::size_t filtered_bytes = 0;
    bool ok = false;
};

// Rows filtered at a time, few enough to stay in the processor's cache until compressed.
constexpr int rows_per_pass = 16;

// Filters rows [first, last) and compresses them; the last strip of the image ends the stream.
void deflate_strip(ImageView const& image, int first, int last, bool is_last, Strip& strip)
{
    auto const pixel_bytes = static_cast<std::size_t>(image.width) * 3;
    auto const row_bytes = 1 + pixel_bytes;
    strip.filtered_bytes = row_bytes * static_cast<std::size_t>(last - first);
    strip.adler = 1;
    if (strip.filtered_bytes > std::numeric_limits<std::uint32_t>::max() / 2)
        return;

    strip.buffers = StripBufferPool::shared().take();
    auto& buffers = *strip.buffers;
    auto* const filtered = buffers.filtered.room_for(row_bytes * rows_per_pass);
    auto& stream = buffers.stream;
    isal_deflate_init(&stream);
    stream.level = isal_level;
    stream.level_buf = buffers.level_buffer.room_for(ISAL_DEF_LVL1_DEFAULT);
    stream.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    stream.gzip_flag = IGZIP_DEFLATE;
    // Incompressible rows go out as stored blocks: 5 bytes for every 64 KiB at most, and the
    // block that ends the strip.
    auto const capacity = strip.filtered_bytes + strip.filtered_bytes / 4096 + 1024;
    stream.next_out = buffers.deflated.room_for(capacity);
    stream.avail_out = static_cast<std::uint32_t>(capacity);

    bool ok = true;
    for (int pass = first; pass < last && ok; pass += rows_per_pass) {
        int const pass_end = std::min(last, pass + rows_per_pass);
        for (int y = pass; y < pass_end; ++y) {
            auto const* in = image.data + static_cast<std::size_t>(y) * image.stride;
            auto* out = filtered + static_cast<std::size_t>(y - pass) * row_bytes;
            out[0] = PNG_FILTER_VALUE_SUB;
            ++out;
            for (std::size_t i = 0; i < 3 && i < pixel_bytes; ++i)
                out[i] = in[i];
            for (std::size_t i = 3; i < pixel_bytes; ++i)
                out[i] = static_cast<std::uint8_t>(in[i] - in[i - 3]);
        }
        auto const bytes = static_cast<std::uint32_t>(row_bytes * static_cast<std::size_t>(pass_end - pass));
        strip.adler = isal_adler32(strip.adler, filtered, bytes);
        stream.next_in = filtered;
        stream.avail_in = bytes;
        if (pass_end == last) {
            // The last strip ends the stream; the others end on a byte boundary (an empty stored
            // block), so the next strip's data can follow them.
            stream.end_of_stream = is_last ? 1 : 0;
            stream.flush = is_last ? NO_FLUSH : SYNC_FLUSH;
        }
        ok = isal_deflate(&stream) == COMP_OK && stream.avail_in == 0;
    }
    auto const state = stream.internal_state.state;
    strip.ok = ok && (is_last ? state == ZSTATE_END : state == ZSTATE_NEW_HDR);
    strip.deflated_bytes = stream.total_out;
}

// The zlib stream of the whole image: header, the strips' deflate data in order, Adler-32.
// `before_strip(first, last)` runs on the strip's thread before its rows are read.
std::optional<std::string> compress_image(
    ImageView const& image, std::function<void(int first, int last)> const& before_strip = {})
{
    int const strips = row_strip_count(image.height, min_strip_rows);
    std::vector<Strip> parts(static_cast<std::size_t>(strips));
    for_each_row_strip(image.height, min_strip_rows, [&](int strip, int first, int last) {
        if (before_strip)
            before_strip(first, last);
        deflate_strip(image, first, last, last == image.height, parts[static_cast<std::size_t>(strip)]);
    });

    std::size_t size = 2 + 4;
    for (auto const& part : parts) {
        if (!part.ok)
            return std::nullopt;
        size += part.deflated_bytes;
    }
    std::string stream;
    stream.reserve(size);
    stream += "\x78\x01"; // deflate with a 32 KiB window, fastest level; a multiple of 31
    uLong adler = 1; // of no bytes
    for (auto const& part : parts) {
        stream.append(reinterpret_cast<char const*>(part.buffers->deflated.data()), part.deflated_bytes);
        adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(part.filtered_bytes));
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        stream += static_cast<char>((adler >> shift) & 0xFF);
    return stream;
}

void append_bytes(png_structp png, png_bytep data, std::size_t length)
{
    // The buffer was reserved for the whole file, so this never allocates (nor throws through
    // libpng).
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char const*>(data), length);
}

void flush_nothing(png_structp) { }

// libpng reports an error by a long jump; the helper never prints, so neither does libpng.
[[noreturn]] void stop_on_error(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) { }

// Signature, header, the image data in one chunk and the end. libpng returns here through
// `setjmp` on failure, so nothing in this function may need a destructor.
bool write_file(
    png_structp png, png_infop info, ImageView const& image, std::string const& zlib_stream, std::string* file)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, file, append_bytes, flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
        PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"),
        reinterpret_cast<png_const_bytep>(zlib_stream.data()), zlib_stream.size());
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

// The PNG file of packed RGB pixels around their zlib stream.
std::optional<std::string> png_file(ImageView const& image, std::optional<std::string> const& zlib_stream)
{
    if (!zlib_stream || zlib_stream->size() > PNG_UINT_31_MAX)
        return std::nullopt;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, stop_on_error, ignore_warning);
    if (!png)
        return std::nullopt;
    png_infop info = png_create_info_struct(png);
    std::string file;
    // Signature, the header chunk, the data chunk and the end chunk.
    file.reserve(8 + 25 + 12 + zlib_stream->size() + 12);
    bool const written = info && write_file(png, info, image, *zlib_stream, &file);
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (!written)
        return std::nullopt;
    return file;
}

// Full size first, then smaller ones made from the frame, until one fits.
std::optional<std::string> first_that_fits(ImageView frame, std::optional<std::string> full_size, std::size_t limit)
{
    if (full_size && full_size->size() <= limit)
        return full_size;
    for (double const factor : { 0.75, 0.5, 0.32 }) {
        auto const size = scaled_size(frame.width, frame.height, factor);
        auto const png = encode_png(scale_image(frame, size.width, size.height).view());
        if (png && png->size() <= limit)
            return png;
    }
    return std::nullopt;
}

}

std::optional<std::string> encode_png(ImageView image)
{
    if (image.width <= 0 || image.height <= 0 || image.data == nullptr)
        return std::nullopt;
    if (!is_packed_rgb(image)) {
        auto const packed = scale_image(image, image.width, image.height);
        return encode_png(packed.view());
    }
    return png_file(image, compress_image(image));
}

std::optional<std::string> encode_frame_png(ImageView image, std::size_t limit)
{
    if (image.width <= 0 || image.height <= 0 || image.data == nullptr)
        return std::nullopt;
    return first_that_fits(image, encode_png(image), limit);
}

std::optional<std::string> scale_and_encode_frame_png(ImageView source, PixelSize size, std::size_t limit)
{
    if (source.width <= 0 || source.height <= 0 || source.data == nullptr || size.width <= 0 || size.height <= 0)
        return std::nullopt;
    RgbImage frame { size.width, size.height, {} };
    frame.pixels.resize(static_cast<std::size_t>(size.width) * size.height * 3);
    // Each strip's rows are scaled by the thread that compresses them, while they are in its cache.
    auto const zlib_stream
        = compress_image(frame.view(), [&](int first, int last) { scale_rows(source, frame, first, last); });
    return first_that_fits(frame.view(), png_file(frame.view(), zlib_stream), limit);
}

}
