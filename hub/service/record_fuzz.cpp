// Fuzz target: a child's standard output as the runner reads it, record after
// record, each decoded into the record's fields.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "service/record.hpp"
#include "service/service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hya;
  int fd = ::memfd_create("records", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  service::RecordReader reader(fd);
  for (;;) {
    auto v = reader.Next();
    if (!v) break;
    service::Record t;
    if (json::Decode(*v, t)) continue;
    // What decodes writes back as a record that reads again; once written, a
    // record reads back to the same line.
    auto reread = [](const std::string& line) {
      service::Record out;
      boost::system::error_code ec;
      auto value = boost::json::parse(line, ec);
      if (ec || json::Decode(value, out)) std::abort();
      return out;
    };
    const std::string line = service::Encode(reread(service::Encode(t)));
    if (service::Encode(reread(line)) != line) std::abort();
  }
  ::close(fd);
  return 0;
}
