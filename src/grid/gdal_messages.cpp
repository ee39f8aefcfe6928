#include "grid/gdal_messages.hpp"

#include <algorithm>

namespace grid {
namespace {

// A failure is told in the last few things GDAL says; a long run's warnings are not all kept.
constexpr std::size_t kept = 4;

void add(std::vector<std::string>& to, std::string text) {
    if (std::find(to.begin(), to.end(), text) != to.end()) return;
    if (to.size() == kept) to.erase(to.begin());
    to.push_back(std::move(text));
}

}  // namespace

GdalMessages::GdalMessages() {
    CPLPushErrorHandlerEx(&GdalMessages::keep, this);
    CPLErrorReset();
}

GdalMessages::~GdalMessages() { CPLPopErrorHandler(); }

void GdalMessages::clear() {
    errors_.clear();
    warnings_.clear();
    CPLErrorReset();
}

void CPL_STDCALL GdalMessages::keep(CPLErr kind, CPLErrorNum, const char* text) {
    auto* self = static_cast<GdalMessages*>(CPLGetErrorHandlerUserData());
    if (self == nullptr || text == nullptr || kind < CE_Warning) return;
    // One line of a message: some of GDAL's words span lines.
    std::string line(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) return;
    add(kind == CE_Warning ? self->warnings_ : self->errors_, std::move(line));
}

std::string GdalMessages::said() const {
    const std::vector<std::string>& told = errors_.empty() ? warnings_ : errors_;
    std::string text;
    for (const std::string& t : told) text += (text.empty() ? "" : "; ") + t;
    return text;
}

std::string GdalMessages::reason(std::string_view otherwise) const {
    std::string text = said();
    return text.empty() ? std::string(otherwise) : text;
}

}  // namespace grid
