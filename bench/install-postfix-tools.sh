#!/usr/bin/env bash
# Installs Debian's postfix for its smtp-source and smtp-sink load tools only:
# no mail daemon may start and no configuration is written.
set -euo pipefail
if command -v smtp-source >/dev/null && command -v smtp-sink >/dev/null; then exit 0; fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
# policy-rc.d answering 101 forbids every service start during the install.
had_policy=0
[ -e /usr/sbin/policy-rc.d ] && had_policy=1
if [ $had_policy -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
fi
$SUDO apt-get install -y -qq --no-install-recommends postfix >/dev/null
[ $had_policy -eq 1 ] || $SUDO rm -f /usr/sbin/policy-rc.d
if pgrep -x master >/dev/null; then echo "a postfix master process is running" >&2; exit 1; fi
command -v smtp-source >/dev/null
