// GDAL's own words for a failure. GDAL says why something failed through its
// error handler and returns only a null or an error code; the handler here
// keeps what it says, so that a message can pass it on instead of GDAL
// printing it on standard error.
#pragma once

#include <cpl_error.h>

#include <string>
#include <string_view>
#include <vector>

namespace grid {

// Keeps GDAL's errors and warnings raised on this thread while it lives (the
// handler is the thread's own: GDAL's worker threads keep theirs).
class GdalMessages {
public:
    GdalMessages();
    ~GdalMessages();
    GdalMessages(const GdalMessages&) = delete;
    GdalMessages& operator=(const GdalMessages&) = delete;

    // Forgets what was said, before a step whose words are wanted alone.
    void clear();
    // Whether GDAL raised an error since the last clear: a step may fail
    // while returning success (a flush, a close, some drivers' copy).
    bool failed() const { return !errors_.empty(); }
    // What GDAL said since the last clear: its errors, or else its warnings,
    // each once, in order, joined by "; ". Empty when it said nothing.
    std::string said() const;
    // said(), or `otherwise` when GDAL said nothing.
    std::string reason(std::string_view otherwise) const;

private:
    static void CPL_STDCALL keep(CPLErr kind, CPLErrorNum number, const char* text);
    std::vector<std::string> errors_, warnings_;
};

}  // namespace grid
