"""Plays the host's part for the demo: calls each operation and shows what comes back."""

import os
import sys
import time

import grpc
from google.protobuf import empty_pb2, text_format

import plugin_pb2 as pb

SERVICE = "/mozilla.mcpd.plugins.v1.Plugin/"


def main(socket_path, audit_log):
    for _ in range(500):
        if os.path.exists(socket_path):
            break
        time.sleep(0.01)
    channel = grpc.insecure_channel("unix:" + socket_path)

    def call(method, request, answer_type):
        rpc = channel.unary_unary(SERVICE + method, request_serializer=type(request).SerializeToString,
                                  response_deserializer=answer_type.FromString)
        answer = rpc(request, timeout=10)
        shown = text_format.MessageToString(answer, as_one_line=True) or "(empty)"
        print(f"{method:<16} -> {shown}")
        return answer

    E = empty_pb2.Empty
    call("GetMetadata", E(), pb.Metadata)
    call("GetCapabilities", E(), pb.Capabilities)
    call("CheckHealth", E(), E)
    call("CheckReady", E(), E)
    call("Configure", pb.PluginConfig(custom_config={"ignored": "yes"}), E)
    tool = "/api/v1/servers/corvel/tools/corvel_status"
    print("a tool call to the corvel server:")
    call("HandleRequest", pb.HTTPRequest(method="POST", path=tool, url=tool, request_uri=tool,
                                         headers={"Content-Type": "application/json"},
                                         body=b'{"arguments":{"secret":"not audited"}}'),
         pb.HTTPResponse)
    print("a request that is not a tool call:")
    call("HandleRequest", pb.HTTPRequest(method="GET", path="/api/v1/servers"), pb.HTTPResponse)
    call("HandleResponse", pb.HTTPResponse(status_code=200, body=b"ok"), pb.HTTPResponse)
    with open(audit_log, "rb") as f:
        print("audit lines on the plugin's standard error:")
        sys.stdout.write(f.read().decode())
    call("Stop", E(), E)
    channel.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
