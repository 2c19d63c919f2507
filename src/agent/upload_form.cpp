/*
 * Walks a multipart body part by part, gathering text fields in memory and streaming one file part
 * into a sink that the caller's opener supplies. The coroutine reads the body itself, while
 * opening, writing and closing the sink go through offload. Both kinds of part share one chunk
 * buffer, and the finished sink leaves inside the returned form.
 */
#include "agent/upload_form.hpp"

#include "agent/fs_util.hpp"
#include "http/form.hpp"
#include "http/multipart.hpp"

namespace kestrove::agent {

namespace {
constexpr std::size_t kChunk = 1 << 20;             // file data is written 1 MiB at a time
constexpr std::size_t kMaxValueBytes = 10 << 20;    // all text fields together
}  // namespace

asio::awaitable<Result<UploadForm>> ReadUploadForm(http::Request& r, OpenUploadSink open) {
  auto boundary = http::multipartBoundary(r.header.get("Content-Type"));
  if (boundary.empty()) co_return fail("request Content-Type isn't multipart/form-data");

  UploadForm form;
  http::MultipartReader mr(*r.body, boundary);
  std::size_t valueBytes = 0;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  http::Headers ph;
  for (;;) {
    auto more = co_await mr.nextPart(ph);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (mr.formName().empty()) continue;
    if (!mr.hasFileName() || mr.fileName().empty()) {
      std::string val;
      for (;;) {
        auto got = co_await mr.read(chunk.get(), kChunk);
        if (!got) co_return std::unexpected(std::move(got.error()));
        std::size_t n = *got;
        if (n == 0) break;
        // The total runs across all text parts: two fields of 6 MiB fail during the second, while
        // exactly 10 MiB in all is accepted.
        valueBytes += n;
        if (valueBytes > kMaxValueBytes) co_return fail("multipart: message too large");
        val.append(chunk.get(), n);
      }
      form.values.add(mr.formName(), std::move(val));
      continue;
    }

    bool take = mr.formName() == "file" && !form.hasFile;
    std::unique_ptr<UploadSink> sink;
    if (take) {
      // Set before the name check and the opener, so a later "file" part can't replace a first one
      // that failed.
      form.hasFile = true;
      form.fileName = std::string(AfterLastSlash(mr.fileName()));
      // The raw name is checked: a control character anywhere in it is refused.
      bool control = false;
      for (unsigned char ch : mr.fileName())
        if (ch < 0x20 || ch == 0x7f) control = true;
      if (control) {
        form.nameError = "文件名包含控制字符";
      } else {
        auto opener = [&open, name = form.fileName] { return open(name); };
        auto s = co_await offload(std::move(opener));
        if (s) {
          sink = std::move(*s);
        } else {
          form.saveError = s.error().text;
        }
      }
    }
    // Fill the chunk, then hand it to the disk on the blocking pool.
    std::size_t used = 0;
    for (;;) {
      // Reads top up the chunk: after 600 KiB the next asks for at most 424 KiB, so used can't
      // pass kChunk.
      auto got = co_await mr.read(chunk.get() + used, kChunk - used);
      if (!got) co_return std::unexpected(std::move(got.error()));
      std::size_t n = *got;
      used += n;
      bool end = n == 0;
      if ((used == kChunk || (end && used > 0)) && sink) {
        // The lambda borrows sink and chunk; awaiting it keeps the buffer from being refilled
        // during the write.
        auto writer = [&sink, &chunk, used] { return sink->write(chunk.get(), used); };
        auto w = co_await offload(std::move(writer));
        if (!w) {
          form.saveError = w.error().text;
          sink.reset();  // removes what was written
        }
      }
      // Reset even without a sink: a skipped file would otherwise fill the chunk and leave the
      // next read no room.
      if (used == kChunk || end) used = 0;
      if (end) break;
    }
    if (sink) {
      auto closer = [&sink] { return sink->close(); };
      auto c = co_await offload(std::move(closer));
      if (!c) {
        form.saveError = c.error().text;
        sink.reset();
      }
    }
    if (take) form.sink = std::move(sink);
  }
  co_return std::move(form);
}

}  // namespace kestrove::agent
