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
    if (!qv::tools::inputSources(files, fromLog, log, inputs_, why)) return false;
    // Every input is checked through before any event is decided; a check
    // builds no flist (each pass reads the flists again) and finds the
    // errors a build finds, where a build finds them.
    for (const auto& input : inputs_) input->setMode(pcm::ParseMode::Check);
    bool checked = forEach([](const Event&) {}, why);
    for (const auto& input : inputs_) input->setMode(pcm::ParseMode::Build);
    if (!checked) return false;
    ctx_ = pcm_context_create();
    if (ctx_ == 0) {
        why = "cannot create the context of the objects";
        return false;
    }
    if (!objects.empty() && !qv::tools::loadObjectsFile(objects, ctx_, why)) return false;
    if (pin_log_open(log.c_str())) return true;
    why = "cannot open the log " + log + ": " + std::strerror(errno);
    return false;
}

bool EventInputs::forEach(const std::function<void(const Event&)>& use, std::string& why) const {
    for (const auto& input : inputs_) {
        if (!input->start(why)) return false;
        pcm::FlistPtr flist;
        int firstLine = 0;
        while (input->next(flist, firstLine, why)) {
            use({input->name() + ":" + std::to_string(firstLine), flist.get()});
            flist.reset();
        }
        input->stop();
        if (!why.empty()) return false;
    }
    return true;
}

} // namespace qvrules
