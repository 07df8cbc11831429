// vela38: the terminal client of vela38-dsx. Options are parsed by CLI11; every command is one
// function of commands.hpp.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "cli/commands.hpp"
#include "cli/service_api.hpp"
#include "core/termination.hpp"

// Declares the options, parses them, sets up Ctrl-C and then runs the one command chosen. The
// variables bound to options are filled in by the parse, so nothing may read them before it. Each
// command's result becomes the exit status.
int main(int argc, char** argv) {
  using namespace dsx::cli;
  CLI::App app{"vela38: deploy the Vela 3.8 model to compute pods and follow its progress"};
  std::string url = "http://127.0.0.1:8080";
  // getenv gives null for an unset variable, and a std::string must not be built from null, hence
  // the test below. The value is in place before parsing, so --user overrides it.
  const char* envUser = std::getenv("BRAMBLE_USER_ID");
  std::string user = envUser ? envUser : "";
  app.add_option("--url", url, "the service's address")->capture_default_str();
  app.add_option("--user", user, "the user to act as (default: BRAMBLE_USER_ID)");
  // Exactly one command per run. That is why id and noWait can be bound to several subcommands:
  // only the chosen one fills them.
  app.require_subcommand(1);

  app.add_subcommand("devices", "list the compute pods");
  app.add_subcommand("list", "list the deployments");

  DeployOptions deployOptions;
  bool noWait = false;
  auto* deployCmd = app.add_subcommand("deploy", "deploy the model to a pod and follow it");
  deployCmd->add_option("SERIAL", deployOptions.serialNumber, "the pod's serial number")
      ->required();
  deployCmd->add_option("--context", deployOptions.contextLength, "context length in tokens");
  deployCmd->add_option("--concurrency", deployOptions.concurrency, "concurrent requests");
  deployCmd->add_option("--provider", deployOptions.provider, "where the model files come from");
  deployCmd->add_flag("--no-wait", noWait, "return once the deployment is queued");
  deployCmd->add_flag("--stop-existing", deployOptions.stopExisting,
                      "agree to stop this model's service already running on the pod");
  // Bound to a vector, so several process ids can follow the option, the form in which a refusal
  // prints its advice.
  deployCmd->add_option("--stop-protected", deployOptions.stopProtected,
                        "agree to stop these other model services (process ids) to free memory");

  std::string id;
  auto* watchCmd = app.add_subcommand("watch", "follow the deployments (or one) as they change");
  watchCmd->add_option("ID", id, "only this deployment; ends when it does");

  // Kept apart from deployOptions, though start reads only the consent and wait fields; its
  // deployment comes from id.
  DeployOptions startOptions;
  auto* startCmd =
      app.add_subcommand("start", "start a stopped deployment's model service and follow it");
  startCmd->add_option("ID", id, "the deployment")->required();
  startCmd->add_flag("--no-wait", noWait, "return once the start has begun");
  startCmd->add_flag("--stop-existing", startOptions.stopExisting,
                     "agree to stop this model's service already running on the pod");
  startCmd->add_option("--stop-protected", startOptions.stopProtected,
                       "agree to stop these other model services (process ids) to free memory");

  std::string action;
  for (const char* name : {"stop", "cancel", "delete"}) {
    auto* cmd = app.add_subcommand(name, std::string(name) + " a deployment");
    cmd->add_option("ID", id, "the deployment")->required();
    // Runs during the parse, when this subcommand was given. name is captured by value because the
    // loop variable changes, action by reference because it outlives the parse.
    cmd->callback([&action, name] { action = name; });
  }

  DeployOptions checkOptions;
  auto* checkCmd = app.add_subcommand("check", "tell whether the model fits a pod, and why");
  checkCmd->add_option("SERIAL", checkOptions.serialNumber, "the pod's serial number")->required();
  checkCmd->add_option("--context", checkOptions.contextLength, "context length in tokens");
  checkCmd->add_option("--concurrency", checkOptions.concurrency, "concurrent requests");
  std::string name;
  auto* renameCmd = app.add_subcommand("rename", "give a deployment's pod a new label");
  renameCmd->add_option("ID", id, "the deployment")->required();
  renameCmd->add_option("NAME", name, "the new label")->required();
  auto* piCmd = app.add_subcommand("pi-config", "print a deployment's Pi Agent configuration");
  piCmd->add_option("ID", id, "the deployment")->required();

  // On a bad option or --help this macro prints the text and returns from main, so the code below
  // runs only with valid arguments.
  CLI11_PARSE(app, argc, argv);
  // The flag is the reverse of the field, so it can be turned over only now that parsing has set
  // it.
  deployOptions.wait = !noWait;
  startOptions.wait = !noWait;

  // Ctrl-C ends the command's context: a wait or call in progress ends at once.
  dsx::blockTerminationSignals();
  // The signals are blocked before this, as a thread started later inherits the mask and a signal
  // then reaches the one that waits for it. Cancelling ctx is what lets a command see the
  // interrupt and return 130.
  auto [ctx, cancel] = dsx::Context::withCancel({});
  dsx::onTerminationSignal(cancel);

  ServiceAPI api(url, user);
  // Bars that redraw themselves make sense on a terminal only; with output to a pipe or a file
  // each change gets a line of its own.
  const Output out{.live = ::isatty(STDOUT_FILENO) == 1};
  auto* cmd = app.get_subcommands().front();
  const std::string command = cmd->get_name();
  // Stays a failure unless one of the branches below runs.
  int status = kExitFailed;
  if (command == "devices") status = listDevices(ctx, api);
  if (command == "list") status = listDeployments(ctx, api);
  if (command == "deploy") status = deploy(ctx, api, deployOptions, out);
  if (command == "watch") status = watch(ctx, api, id, out);
  if (command == "start") status = start(ctx, api, id, startOptions, out);
  // stop, cancel and delete are recognised by action, which their callbacks set and which is empty
  // for any other command.
  if (!action.empty()) status = act(ctx, api, action, id);
  if (command == "check") status = check(ctx, api, checkOptions);
  if (command == "rename") status = rename(ctx, api, id, name);
  if (command == "pi-config") status = piAgentConfig(ctx, api, id);
  // _Exit does not flush the stdio buffers, so output still held for a pipe would be lost without
  // this.
  std::fflush(nullptr);
  // The signal thread still waits; leave without joining it.
  std::_Exit(status);
}
