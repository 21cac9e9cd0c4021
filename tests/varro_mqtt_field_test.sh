#!/usr/bin/env bash
# The demo producer with the MQTT stand-in as devices meet it: every mistake
# in the broker's settings is one line naming the setting, and local
# subscribers are served all the same; two devices made from one image
# (the same process id, other machine ids) hold their connections side by
# side.
# Usage: varro_mqtt_field_test.sh <build dir> <bus configuration template>
set -euo pipefail

build=$1
tools=$build/tools
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

start_private_bus "$2"
: >"$work/empty"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# setting | what the line says
mistakes=(
    "VARRO_MQTT_URL=mqtt://127.0.0.1:99999|VARRO_MQTT_URL has a port outside 1-65535"
    "VARRO_MQTT_URL=mqtt://127.0.0.1:|VARRO_MQTT_URL has an empty port"
    "VARRO_MQTT_URL=mqtt://radar:s3cret@127.0.0.1|VARRO_MQTT_URL must not carry a user name or password"
    "VARRO_MQTT_PASSWORD_FILE=$work/empty|VARRO_MQTT_PASSWORD_FILE $work/empty is empty"
    "VARRO_MQTT_PASSWORD_FILE=$work/missing|VARRO_MQTT_PASSWORD_FILE $work/missing: No such file"
    "VARRO_MQTT_CAFILE=$work/empty|VARRO_MQTT_CAFILE, _CERTFILE and _KEYFILE need an mqtts:// URL"
    "VARRO_MQTT_URL=mqtts://127.0.0.1:$port VARRO_MQTT_CAFILE=$work/missing|cannot use VARRO_MQTT_CAFILE $work/missing"
    "VARRO_MQTT_QOS=0|VARRO_MQTT_QOS is not 1 or 2: 0"
    "VARRO_MQTT_MAX_PENDING_BYTES=12|VARRO_MQTT_MAX_PENDING_BYTES is not a number of bytes"
)
for mistake in "${mistakes[@]}"; do
    setting=${mistake%%|*}
    env VARRO_MQTT_URL="mqtt://127.0.0.1:$port" VARRO_MQTT_USERNAME=radar $setting \
        "$tools/radarscene-demo-producer" --rate 50 2>"$work/producer.log" &
    producer=$!
    "$tools/radarscene-sub" --wait 10 --count 3 >/dev/null ||
        fail "no scenes with $setting: $(cat "$work/producer.log")"
    kill -TERM "$producer"
    wait "$producer" || fail "the producer did not stop cleanly with $setting"
    [[ $(grep -c '^<[34]>.*[Vv]arro' "$work/producer.log") -eq 1 ]] ||
        fail "one line expected with $setting: $(cat "$work/producer.log")"
    grep -qF "${mistake#*|}" "$work/producer.log" || fail "with $setting: $(cat "$work/producer.log")"
    ! grep -q s3cret "$work/producer.log" || fail "the password is in the log"
done

if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
    echo "SKIPPED: two devices need root and unshare"
    exit 77
fi
printf 'listener %s 127.0.0.1\npersistence false\nallow_anonymous true\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" 2>"$work/broker.log" &
pids+=($!)
for _ in $(seq 50); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
# Each device: a bus, a machine id and a producer that is process 1 of its
# own namespace.
for device in a b; do
    mkdir "$work/$device"
    sed "s|@DIR@|$work/$device|" "$2" >"$work/$device/bus.conf"
    echo "0123456789abcdef0123456789abcde$device" >"$work/$device/machine-id"
    dbus-daemon --config-file="$work/$device/bus.conf" --nofork --nopidfile 2>/dev/null &
    pids+=($!)
    for _ in $(seq 50); do [[ -S $work/$device/bus ]] && break; sleep 0.1; done
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/$device/bus VARRO_MQTT_URL=mqtt://127.0.0.1:$port \
        unshare --pid --fork --mount --propagation private sh -c \
        "mount --bind $work/$device/machine-id /etc/machine-id && exec $tools/radarscene-demo-producer --rate 50" \
        2>"$work/$device/producer.log" &
    pids+=($!)
done
for device in a b; do
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/$device/bus "$tools/radarscene-sub" --wait 10 --count 3 \
        >/dev/null || fail "device $device serves no scenes"
done
timeout 10 mosquitto_sub -p "$port" -t 'mdb.radar.scene/1' -C 20 >/dev/null ||
    fail "no items from the devices"
[[ $(grep -c "as radarscene-demo-" "$work/broker.log") -eq 2 ]] ||
    fail "two connections expected: $(cat "$work/broker.log")"
! grep -q "already connected" "$work/broker.log" || fail "the devices took each other's connection"
echo "PASSED"
