#include "runtime/lines.h"
#include "runtime/modes.h"

namespace runtime {

// The built-in model client is present and never calls a model service.
int run_model_capabilities(RunContext const& context)
{
    StdinReader input(context);
    auto script = ReplyScript::from(control_section(context));
    answer(script, { { "native_tools_client", true }, { "inference_sent", false } });
    script.exit_after_reply = true;
    finish(context, input, script);
}

}
