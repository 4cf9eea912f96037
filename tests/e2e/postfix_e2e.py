"""A private postfix instance on loopback for the end-to-end tests: its own
configuration, queue, data folder and log under a temporary folder; master
runs as root, its daemons as postfix. Nothing of the system's own instance
is used but its master.cf as a model."""

import os
import shutil
import subprocess

POSTFIX = "/usr/sbin/postfix"


def start_private_postfix(base, main_cf=(), smtpd_port=None):
    """Starts the instance under base. main_cf: extra main.cf lines;
    smtpd_port: a port on 127.0.0.1 where it takes mail by SMTP (none: it
    listens nowhere). Returns (configuration folder, None), or (None, the
    reason it cannot run here)."""
    if not os.path.exists(POSTFIX):
        return None, "postfix is not installed (bench/install-postfix-tools.sh installs it)"
    if os.geteuid() != 0:
        return None, "postfix's master daemon only runs as the super-user"
    try:
        import pwd
        pwd.getpwnam("postfix")
    except KeyError:
        return None, "there is no postfix user to own the private instance"
    conf, queue, data = (os.path.join(base, d) for d in ("etc", "queue", "data"))
    # The instance's daemons run as postfix: they must reach and own these.
    os.chmod(base, 0o755)
    for d in (conf, queue, data):
        os.makedirs(d)
    shutil.chown(data, user="postfix")
    with open(os.path.join(conf, "main.cf"), "w") as f:
        f.write("\n".join([
            "compatibility_level = 3.6",
            f"queue_directory = {queue}",
            f"data_directory = {data}",
            "mail_owner = postfix",
            "setgid_group = postdrop",
            "inet_interfaces = loopback-only",
            "inet_protocols = ipv4",
            # The model's own listeners (port 25 and the like) stay off.
            "master_service_disable = " + ("smtp/inet submission/inet smtps/inet" if smtpd_port else "inet"),
            "smtp_tls_security_level = none",
            "smtp_dns_support_level = disabled",
            "maillog_file = " + os.path.join(base, "maillog"),
            "maillog_file_prefixes = " + base,
            "alternate_config_directories = " + conf,
        ] + list(main_cf) + [""]))
    with open("/etc/postfix/master.cf") as f:
        master = f.read()
    if smtpd_port:
        master += f"\n127.0.0.1:{smtpd_port} inet n - n - - smtpd\n"
    with open(os.path.join(conf, "master.cf"), "w") as f:
        f.write(master)
    r = subprocess.run([POSTFIX, "-c", conf, "start"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        log = os.path.join(base, "maillog")
        why = open(log).read() if os.path.exists(log) else ""
        subprocess.run([POSTFIX, "-c", conf, "abort"], capture_output=True, timeout=60)
        return None, "the private postfix instance did not start: " + (r.stdout + r.stderr + why).strip()
    return conf, None


def stop_private_postfix(conf):
    subprocess.run([POSTFIX, "-c", conf, "abort"], capture_output=True, timeout=60)


def postfix_queue(conf):
    """(empty, listing) of the instance's own queue."""
    r = subprocess.run(["/usr/sbin/postqueue", "-c", conf, "-p"], capture_output=True, text=True, timeout=30)
    return "Mail queue is empty" in r.stdout, r.stdout
