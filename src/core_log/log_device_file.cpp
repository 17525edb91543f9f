#include "log_device_file.h"

#include "utils/LastErrorSaver.h"

namespace core_log {

log_device_file::~log_device_file() {
    if (m_stream != nullptr) {
        std::fclose(m_stream);
    }
}

void log_device_file::write(const log_line_record& record) noexcept {
    if (m_stream == nullptr) {
        return;
    }
    utils::CLastErrorSaver last_error;
    std::fwrite(record.line, 1, record.length, m_stream);
    std::fwrite("\r\n", 1, 2, m_stream);
    std::fflush(m_stream);
}

}  // namespace core_log
