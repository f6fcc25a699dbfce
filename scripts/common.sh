# Shared by the project's scripts: where things are, and a PATH on which the ROS tools work.
# Debian's ROS tools need Debian's python3; a python3 of pyenv or a venv earlier on PATH lacks the
# ROS modules, so /usr/bin comes first.
export PATH="/usr/bin:/bin:/usr/sbin:/sbin:${PATH}"
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"

# What every script needs: the workspace (scripts/lib/workspace.sh) and the Debian packages it
# installs (scripts/lib/packages.sh). The run routes source the rest of scripts/lib themselves.
# shellcheck disable=SC1091
source "${REPO}/scripts/lib/workspace.sh"
# shellcheck disable=SC1091
source "${REPO}/scripts/lib/packages.sh"
