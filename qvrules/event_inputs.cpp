// event_inputs.cpp - the events qvrules decides: flist files or the input
// dumps of a platform log, all read before anything runs (as cmhost does),
// and the objects that exist for read-object.
#include <cerrno>
#include <cstring>

#include "qvrules.h"

namespace qvrules {

EventInputs::~EventInputs() {
    if (ctx_ != 0) pcm_context_destroy(ctx_);
}

bool EventInputs::open(const std::vector<std::string>& files, const std::string& fromLog,
                       const std::string& objects, const std::string& log, std::string& why) {
    if (!fromLog.empty()) {
        pcm::FlistFile file;
        if (!pcm::readLoggedInputs(fromLog, file, why)) return false;
        files_.push_back(std::move(file));
    }
    for (const std::string& name : files) {
        pcm::FlistFile file;
        if (!pcm::readFlistFile(name, file, why)) return false;
        files_.push_back(std::move(file));
    }
    ctx_ = pcm_context_create();
    if (ctx_ == 0) {
        why = "cannot create the context of the objects";
        return false;
    }
    if (!objects.empty() && !pcm::loadObjectsFile(objects, ctx_, why)) return false;
    if (pin_log_open(log.c_str())) return true;
    why = "cannot open the log " + log + ": " + std::strerror(errno);
    return false;
}

std::vector<EventInputs::Event> EventInputs::events() const {
    std::vector<Event> all;
    for (const pcm::FlistFile& file : files_)
        for (std::size_t i = 0; i < file.flists.size(); ++i)
            all.push_back(
                {file.name + ":" + std::to_string(file.firstLines[i]), file.flists[i].get()});
    return all;
}

} // namespace qvrules
