# Writes the packaged /etc/brenvik/relay.toml: the example configuration with its store under the
# service's state folder and its token and secret files in /etc/brenvik, which the operator
# writes (nothing secret comes with the package).
#   cmake -DEXAMPLE=relay/example/relay.toml -DOUTPUT=FILE -P relay/package/relay.toml.cmake
file(READ "${EXAMPLE}" text)
set(replacements
  "/tmp/brenvik-relay-demo/relay.db" "/var/lib/brenvik-relay/relay.db"
  "/tmp/brenvik-relay-demo/tokens" "/etc/brenvik/tokens"
  "/tmp/brenvik-relay-demo/secret" "/etc/brenvik/demo.secret")
while(replacements)
  list(POP_FRONT replacements from to)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${EXAMPLE} no longer names ${from}: say where the package keeps it")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
endwhile()
if(text MATCHES "/tmp/")
  message(FATAL_ERROR "${EXAMPLE} names a file under /tmp/ the package does not place")
endif()
set(header [[
# /etc/brenvik/relay.toml: the brenvik-relay service's configuration (brenvik-relay.service).
# Before the first start, as root, write the files it names, readable by the service alone:
#   (umask 077; echo 'the account secret' > /etc/brenvik/demo.secret; echo 'an API token' > /etc/brenvik/tokens)
#   chown brenvik-relay:brenvik-relay /etc/brenvik/demo.secret /etc/brenvik/tokens
#   runuser -u brenvik-relay -- brenvik-relay --check-config /etc/brenvik/relay.toml
#   systemctl enable --now brenvik-relay
# [accounts.demo] below is brenvik-sim's demo account: give it your gateway's address and account.
# The store lives in /var/lib/brenvik-relay, which systemd makes for the service.
#
]])
file(WRITE "${OUTPUT}" "${header}${text}")
