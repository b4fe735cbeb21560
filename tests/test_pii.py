"""PII masking through the envelope encoder: what is masked per rule, how spans are flagged,
what is never touched, and that masking holds up under threads and large texts. Envelopes are
read back with the protobuf runtime (classes generated from proto/) and with our decoder."""
import base64
import gzip
import random
import threading

import pytest
import zstandard
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import host_model as hm
from pii_reference import re_mask


@pytest.fixture(scope="session")
def codec(native):
    return native.codec


def read(pb, data: bytes):
    return pb.Envelope.FromString(zstandard.ZstdDecompressor().decompressobj().decompress(data))


def masked_name(codec, pb, text: str, **kw) -> str:
    data = codec.encode_envelope_py(hm.Envelope(spans=[hm.Span(name=text)]), pii_mode="mask", **kw)
    return read(pb, data).items[0].span.name


GHP = "ghp_" + "a1B2" * 9
PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n-----END RSA PRIVATE KEY-----"


@pytest.mark.parametrize("text, want", [
    ("write to jane.doe+news@mail.example.org today", "write to [EMAIL] today"),
    ("jane.doe@localhost", "jane.doe@localhost"),
    ("call (415) 555-2671 now", "call [PHONE] now"),
    ("call +1 415 555 2671", "call [PHONE]"),
    ("call 115-555-2671", "call 115-555-2671"),
    ("card 4111 1111 1111 1111.", "card ****-****-****-1111."),
    ("card 4111 1111 1111 1112.", "card 4111 1111 1111 1112."),
    ("card 4111-1111-1111-1111 99", "card ****-****-****-1111 99"),
    ("ssn 123-45-6789", "ssn [SSN]"),
    ("ssn 666-45-6789 or 123-00-6789", "ssn 666-45-6789 or 123-00-6789"),
    ("from 10.0.0.1:443", "from [IP_ADDRESS]:443"),
    ("from 999.1.1.1 or 01.2.3.4", "from 999.1.1.1 or 01.2.3.4"),
    ("v 1.2.3.4.5", "v 1.[IP_ADDRESS]"),
    ("from 2001:db8::ff00:42:8329 ok", "from [IP_ADDRESS] ok"),
    ("at 12:30:45", "at 12:30:45"),
    ("aba 021000021", "aba [BANK_ROUTING]"),
    ("aba 000000000", "aba 000000000"),
    ("iban GB82WEST12345698765432", "iban [IBAN]"),
    ("iban GB82WEST12345698765433", "iban GB82WEST12345698765433"),
    ("key sk-proj0123456789abcdefXYZ", "key [SECRET]"),
    ("key sk-short", "key sk-short"),
    ("aws AKIAIOSFODNN7EXAMPLE", "aws [SECRET]"),
    (f"gh {GHP}", "gh [SECRET]"),
    ("slack xoxb-2048-abcdefghij", "slack [SECRET]"),
    ("gcp AIza" + "x" * 35, "gcp [SECRET]"),
    ("Authorization: Bearer abc.def-ghi_jkl~mno==", "Authorization: [SECRET]"),
    ("Bearer tooshort", "Bearer tooshort"),
    (f"key {PEM} end", "key [SECRET] end"),
    ("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"),
    # merging: the longer span wins; overlapping spans both leave their replacement
    ("021000021@example.com", "[EMAIL]"),
    ("1:2:3:4:5:6:7:ab@x.com!", "[IP_ADDRESS][EMAIL]!"),
    # word boundaries are Unicode: letters outside ASCII are word characters, dashes are not
    ("é123-45-6789", "é123-45-6789"),
    ("—123-45-6789—", "—[SSN]—"),
    ("日本 bob@example.jp", "日本 [EMAIL]"),
    # e-mail
    ("mail alice.smith+tag@example.co.uk now", "mail [EMAIL] now"),
    ("no at sign: alice.example.com", "no at sign: alice.example.com"),
    ("alice@localhost", "alice@localhost"),
    ("alice@example.c", "alice@example.c"),
    # phone
    ("call (415) 555-2671 today", "call [PHONE] today"),
    ("call +1 415 555 2671 today", "call [PHONE] today"),
    ("call 415.555.2671", "call [PHONE]"),
    ("call 415-555-26711", "call 415-555-26711"),
    # credit card
    ("card 4111 1111 1111 1111 ok", "card ****-****-****-1111 ok"),
    ("card 4111-1111-1111-1111", "card ****-****-****-1111"),
    ("card 4111111111111111", "card ****-****-****-1111"),
    ("card 4111 1111 1111 1112 ok", "card 4111 1111 1111 1112 ok"),
    ("card 4111 1111 1111 1111 22", "card ****-****-****-1111 22"),
    ("card 5500 0000 0000 0004 and 12 34", "card ****-****-****-0004 and 12 34"),
    # social security number
    ("ssn 123-45-6789.", "ssn [SSN]."),
    ("ssn 000-45-6789", "ssn 000-45-6789"),
    ("ssn 666-45-6789", "ssn 666-45-6789"),
    ("ssn 900-45-6789", "ssn 900-45-6789"),
    ("ssn 999-45-6789", "ssn 999-45-6789"),
    ("ssn 123-00-6789", "ssn 123-00-6789"),
    ("ssn 123-45-0000", "ssn 123-45-0000"),
    # IPv4
    ("host 10.0.0.1 up", "host [IP_ADDRESS] up"),
    ("host 255.255.255.255", "host [IP_ADDRESS]"),
    ("host 999.1.1.1", "host 999.1.1.1"),
    ("host 01.2.3.4", "host 01.2.3.4"),
    ("v 1.2.3.4.5a", "v [IP_ADDRESS].5a"),
    ("v 1.2.3", "v 1.2.3"),
    # IPv6
    ("addr 2001:db8::1 up", "addr [IP_ADDRESS] up"),
    ("addr fe80:0:0:0:202:b3ff:fe1e:8329.", "addr [IP_ADDRESS]."),
    ("addr 1:2:3:4:5:6:7:8:9", "addr 1:[IP_ADDRESS]"),
    ("time 12:34:56", "time 12:34:56"),
    ("addr 1:2:3:4:5:6:7::8", "addr 1:[IP_ADDRESS]"),
    ("addr 1:2:3:4:5:6:7:8::9", "addr 1:2:[IP_ADDRESS]"),
    # ABA routing
    ("aba 021000021 end", "aba [BANK_ROUTING] end"),
    ("aba 021000022", "aba 021000022"),
    ("aba 0210000210", "aba 0210000210"),
    # IBAN
    ("iban GB82WEST12345698765432 end", "iban [IBAN] end"),
    ("iban GB82WEST12345698765433 end", "iban GB82WEST12345698765433 end"),
    ("iban DE89370400440532013000", "iban [IBAN]"),
    # secrets
    ("key sk-abcdefghijklmnop1234 end", "key [SECRET] end"),
    ("key sk-abc", "key sk-abc"),
    ("key task-abcdefghijklmnop1234", "key task-abcdefghijklmnop1234"),
    ("id AKIAIOSFODNN7EXAMPLE end", "id [SECRET] end"),
    ("id AKIAIOSFODNN7EXAMPLEX", "id AKIAIOSFODNN7EXAMPLEX"),
    ("tok xoxb-1234567890-abcdef", "tok [SECRET]"),
    ("tok xoxq-1234567890-abcdef", "tok xoxq-1234567890-abcdef"),
    ("Authorization: Bearer abcdefghijklmnop.qrs==", "Authorization: [SECRET]"),
    ("authorization: BEARER\tabcdefghijklmnopqrs", "authorization: [SECRET]"),
    ("Bearer short", "Bearer short"),
    ("k -----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY----- done", "k [SECRET] done"),
    ("k -----BEGIN PRIVATE KEY-----\nMIIB\n-----END OTHER PRIVATE KEY-----", "k [SECRET]"),
    ("k -----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", "k -----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"),
    ("k -----BEGIN PRIVATE KEY-----\nMIIB no end", "k -----BEGIN PRIVATE KEY-----\nMIIB no end"),
    # merging
    ("1:2:3:4:5:6:7:ab@x.com tail", "[IP_ADDRESS][EMAIL] tail"),
    # nothing to mask
    ("", ""),
    ("nothing to see here", "nothing to see here"),
    # word boundaries next to characters outside ASCII
    ("123-45-6789é", "123-45-6789é"),
    ("—123-45-6789", "—[SSN]"),
    ("١123-45-6789", "١123-45-6789"),
    ("x123-45-6789", "x123-45-6789"),
    ("2001:db8::1é", "2001:db8::1é"),
    ("2001:db8::1 é", "[IP_ADDRESS] é"),
    ("é10.0.0.1", "é10.0.0.1"),
    ("日本 alice@example.com", "日本 [EMAIL]"),
    ("cafésk-abcdefghijklmnop1234", "cafésk-abcdefghijklmnop1234"),
    ("token " + GHP + "b", "token " + GHP + "b"),  # one character too long for a GitHub token
])
def test_rules(codec, pb, text, want):
    assert masked_name(codec, pb, text) == want


PIECES = ["0", "1", "4", "9", "25", "255", "01", "1234", "4111", "415", "555", "2671", "021000021", ".", ":",
          "::", "-", " ", "(", ")", "+1", "@", "a", "f", "g", "x", "Z", "GB82", "WEST", "_", "é", "com",
          "sk-", "AKIA", "ghp_", "xoxb-", "AIza", "Bearer ", "=", "-----BEGIN RSA PRIVATE KEY-----",
          "-----END PRIVATE KEY-----", "\n"]


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.sampled_from(PIECES), max_size=40).map("".join))
def test_agrees_with_python_re(codec, pb, text):
    """The engine and an independent implementation of the same rules with Python's re."""
    want = re_mask(text)
    assert masked_name(codec, pb, text) == (text if want is None else want)


def test_categories_switch_off(codec, pb):
    text = "a@b.io 10.0.0.1 2001:db8::1 123-45-6789"
    assert masked_name(codec, pb, text, pii_disabled=["email"]) == "a@b.io [IP_ADDRESS] [IP_ADDRESS] [SSN]"
    assert masked_name(codec, pb, text, pii_disabled=("ip_address", "ip_address")) == "[EMAIL] 10.0.0.1 2001:db8::1 [SSN]"
    everything = ["email", "phone_number", "credit_card", "us_ssn", "ip_address", "us_bank_routing", "iban", "secret"]
    assert masked_name(codec, pb, text, pii_disabled=everything) == text


def test_unknown_category(codec):
    env = hm.Envelope(spans=[hm.Span()])
    with pytest.raises(ValueError) as err:
        codec.encode_envelope_py(env, pii_mode="mask", pii_disabled=["iban", "emails"])
    assert str(err.value) == ("unknown PII category: emails (known: email, phone_number, credit_card, us_ssn, "
                              "ip_address, us_bank_routing, iban, secret)")
    # Not looked at unless masking.
    codec.encode_envelope_py(env, pii_mode="off", pii_disabled=["emails"])


def pii_span(**kw):
    return hm.Span(
        name="lookup for bob@example.org",
        status=hm.StatusCode.ERROR,
        status_message="refused 10.0.0.1",
        input_data=b'{"messages":[{"role":"user","content":"my card is 4111 1111 1111 1111"}]}',
        output_data=gzip.compress(b"reply to bob@example.org", mtime=0),
        error_type="Denied",
        workflow_name="wf for (415) 555-2671",
        extra=[("bob@example.org", "bob@example.org"), ("n", 7)],
        gen_ai=hm.Llm(stop_sequences=["x", "ssn 123-45-6789"]),
        transport=hm.Transport(http=hm.HttpMeta(url="https://api.example.com/u/bob@example.org"),
                               mcp=hm.McpMeta(rpc_id="123-45-6789"), request_blob_ref="blob://10.0.0.1/x"),
        correlation=hm.Correlation(operation_id="op", request_id="req sk-abcdefghijklmnop0000"),
        events=[hm.Event(name="to bob@example.org", attributes=[("ip", "10.0.0.2")])],
        **kw,
    )


def test_masked_span_fields_and_flag(codec, pb):
    data = codec.encode_envelope_py(hm.Envelope(spans=[pii_span()]), pii_mode="mask")
    s = read(pb, data).items[0].span
    assert s.name == "lookup for [EMAIL]"
    assert s.status.message == "refused [IP_ADDRESS]"
    assert s.input_data == b'{"messages":[{"role":"user","content":"my card is ****-****-****-1111"}]}'
    assert s.output_data == gzip.compress(b"reply to bob@example.org", mtime=0)  # not UTF-8: left alone
    assert s.workflow_name == "wf for [PHONE]"
    assert s.extra[0].key == "bob@example.org" and s.extra[0].value.string_value == "[EMAIL]"
    assert s.extra[1].value.int_value == 7
    stop = next(kv.value for kv in s.extra if kv.key == "gen_ai.request.stop_sequences")
    assert [v.string_value for v in stop.array_value.values] == ["x", "ssn [SSN]"]
    assert s.transport.http.url == "https://api.example.com/u/[EMAIL]"
    assert s.transport.mcp.rpc_id == "[SSN]" and s.transport.request_blob_ref == "blob://[IP_ADDRESS]/x"
    assert s.correlation.request_id == "req [SECRET]" and s.correlation.operation_id == "op"
    assert s.events[0].name == "to [EMAIL]" and s.events[0].attributes[0].value.string_value == "[IP_ADDRESS]"
    assert s.events[0].attributes[0].key == "ip"
    # capture_integrity is created with only the flag set; no limitation is added
    assert s.HasField("capture_integrity")
    ci = s.capture_integrity
    assert ci.redacted and not ci.truncated and not ci.request_body_captured and list(ci.limitation_codes) == []
    view = codec.decode_envelope_py(data)["items"][0]["span"]["capture_integrity"]
    assert view["redacted"] is True and view["limitations"] == []


def test_existing_capture_integrity_keeps_its_fields(codec, pb):
    ci = hm.CaptureIntegrity(limitations=["body_cap_exceeded"], truncated=True, dropped_chunk_count=2)
    s = read(pb, codec.encode_envelope_py(hm.Envelope(spans=[pii_span(capture_integrity=ci)]), pii_mode="mask")).items[0].span
    assert s.capture_integrity.redacted and s.capture_integrity.truncated
    assert s.capture_integrity.dropped_chunk_count == 2 and list(s.capture_integrity.limitation_codes) == [21]


def test_unmasked_data_is_byte_identical(codec, pb):
    quiet = hm.Span(name="chat gpt-4o", input_data=b'{"model":"gpt-4o","n":1234567}', output_data=b"\x00\xff\xfe",
                    extra=[("k", "v"), ("n", 12)], transport=hm.Transport(http=hm.HttpMeta()))
    compressed = hm.Span(name="gz", input_data=gzip.compress(b"jane@example.com 123-45-6789"))
    env = hm.Envelope(spans=[pii_span(), quiet, compressed], header=hm.Header(resource=hm.Resource()))
    off, mask = read(pb, codec.encode_envelope_py(env)), read(pb, codec.encode_envelope_py(env, pii_mode="mask"))
    assert mask.items[0].span != off.items[0].span
    assert mask.items[1].span.SerializeToString() == off.items[1].span.SerializeToString()
    assert mask.items[2].span.SerializeToString() == off.items[2].span.SerializeToString()
    assert not mask.items[1].span.HasField("capture_integrity")
    assert mask.header == off.header
    # With nothing to mask anywhere the whole encoding is unchanged.
    calm = hm.Envelope(spans=[quiet, compressed])
    assert codec.encode_envelope_py(calm, pii_mode="mask") == codec.encode_envelope_py(calm)


def test_header_masked_except_api_key(codec, pb):
    header = hm.Header(api_key="sk-live0123456789abcdefgh", event_id="evt for a@b.io",
                       sdk=hm.Sdk(adapters=["10.0.0.1"]), resource=hm.Resource(service_name="svc ops@corp.example"))
    h = read(pb, codec.encode_envelope_py(hm.Envelope(header=header), pii_mode="mask")).header
    assert h.api_key == "sk-live0123456789abcdefgh"
    assert h.resource.service_name == "svc [EMAIL]" and h.event_id == "evt for [EMAIL]"
    assert list(h.sdk.adapters) == ["[IP_ADDRESS]"]


def test_snapshots_are_masked_without_a_flag(codec, pb):
    snap = hm.StateSnapshot(
        conversation_state=b'{"last":"ring (415) 555-2671"}', attributes=[("user", "bob@example.org")],
        input_refs=[hm.InputRef(key="doc 10.1.1.1", content_hash="h", blob_ref="s3://b/123-45-6789")],
        tool_definitions=hm.ToolDefinitionSet(tools=[hm.ToolDefinition(
            name="dial", description="dials (415) 555-2671", parameters_schema=b'{"ip":"10.0.0.9"}')]),
    )
    s = read(pb, codec.encode_envelope_py(hm.Envelope(state_snapshots=[snap]), pii_mode="mask")).items[0].state_snapshot
    assert s.conversation_state == b'{"last":"ring [PHONE]"}'
    assert s.attributes[0].key == "user" and s.attributes[0].value.string_value == "[EMAIL]"
    assert (s.input_refs[0].key, s.input_refs[0].blob_ref) == ("doc [IP_ADDRESS]", "s3://b/[SSN]")
    tool = s.tool_definitions.tools[0]
    assert tool.description == "dials [PHONE]" and tool.parameters_schema == b'{"ip":"[IP_ADDRESS]"}'


def test_threads_give_the_same_bytes(codec):
    rng = random.Random(5)
    samples = ["bob@example.org", "(415) 555-2671", "4111 1111 1111 1111", "10.0.0.1", "GB82WEST12345698765432"]
    spans = []
    for i in range(40):
        words = [rng.choice(["alpha", "beta", "1234", "x:y", "sk-", rng.choice(samples)]) for _ in range(4000)]
        spans.append(hm.Span(name=f"span {i}", input_data=" ".join(words).encode()))
    env = hm.Envelope(spans=spans)
    want = codec.encode_envelope_py(env, pii_mode="mask", pii_disabled=["iban"])
    got = [None] * 8
    start = threading.Barrier(8)

    def work(i):
        start.wait()
        got[i] = codec.encode_envelope_py(env, pii_mode="mask", pii_disabled=("iban", "iban"))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(g == want for g in got)


def test_large_and_adversarial_texts(codec, pb):
    unit = (b'{"role":"user","content":"mail bob@example.org, call (415) 555-2671, card 4111 1111 1111 1111,'
            b' host 10.1.2.3, order 20240612-000123"},')
    big = unit * (16 * 1024 * 1024 // len(unit) + 1)
    rng = random.Random(9)
    near, size = [], 0  # digit runs that nearly match: Luhn failures, bad checksums, five-part dotted runs
    while size < 1024 * 1024:
        near.append(rng.choice(["4111 1111 1111 1112", "123456780", "123-00-4567", "1.2.3.4.5.6",
                                "".join(rng.choices("0123456789 -.", k=40))]))
        size += len(near[-1]) + 1
    dense = " ".join(near)
    traps = "a" * 300_000 + "@" + "1." * 200_000 + "1 " + "ab:" * 100_000 + "g"
    env = hm.Envelope(spans=[hm.Span(name="big", input_data=big), hm.Span(name=dense), hm.Span(name=traps)])
    items = read(pb, codec.encode_envelope_py(env, pii_mode="mask")).items
    s = items[0].span
    assert s.name == "big" and s.capture_integrity.redacted
    assert b"bob@example.org" not in s.input_data and s.input_data.count(b"[EMAIL]") == big.count(b"bob@example.org")
    assert items[1].span.name != "[PII_FILTER_ERROR]"
    assert items[2].span.name.endswith("1.[IP_ADDRESS] " + "ab:" * (100_000 - 8) + "[IP_ADDRESS]:g")


# ---- binary payloads ----

def _message_classes():
    """Two protobuf messages built at run time: a Contact and a Request holding one."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    F = descriptor_pb2.FieldDescriptorProto
    fd = descriptor_pb2.FileDescriptorProto(name="binary_payload_test.proto", package="binary_test", syntax="proto3")
    contact = fd.message_type.add(name="Contact")
    for number, (name, kind) in enumerate([("email", F.TYPE_STRING), ("phone", F.TYPE_STRING), ("card", F.TYPE_STRING),
                                           ("avatar", F.TYPE_BYTES), ("id", F.TYPE_INT64)], 1):
        contact.field.add(name=name, number=number, type=kind, label=F.LABEL_OPTIONAL)
    request = fd.message_type.add(name="Request")
    request.field.add(name="contact", number=1, type=F.TYPE_MESSAGE, type_name=".binary_test.Contact",
                      label=F.LABEL_OPTIONAL)
    request.field.add(name="query", number=2, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fd)
    return (message_factory.GetMessageClass(pool.FindMessageTypeByName("binary_test.Contact")),
            message_factory.GetMessageClass(pool.FindMessageTypeByName("binary_test.Request")))


Contact, Request = _message_classes()
SECRETS = ["alice.smith@example.com", "415-555-0132", "4111 1111 1111 1111",
           "bob@example.org", "(212) 555-0187", "5555555555554444"]


def grpc_frame(message: bytes) -> bytes:
    return b"\x00" + len(message).to_bytes(4, "big") + message


def grpc_message(frame: bytes) -> bytes:
    assert frame[0] == 0 and int.from_bytes(frame[1:5], "big") == len(frame) - 5
    return frame[5:]


def grpc_payloads():
    # A framed request with a field that is not UTF-8, and a bare message of ASCII bytes only
    # (its tags and lengths are control bytes), which reads as UTF-8 all the same.
    request = Request(contact=Contact(email=SECRETS[0], phone=SECRETS[1], card=SECRETS[2],
                                      avatar=b"\x89PNG\r\n\x1a\n\xff\xd8", id=42), query="find my orders")
    reply = Contact(email=SECRETS[3], phone=SECRETS[4], card=SECRETS[5], id=7).SerializeToString()
    framed = grpc_frame(request.SerializeToString())
    assert reply.isascii() and not framed.isascii()
    return framed, reply


def check_masked_contact(contact, original):
    for field in ("email", "phone", "card"):
        value = getattr(contact, field)
        assert len(value) == len(getattr(original, field)) and value != getattr(original, field)
        assert not any(c.isdigit() for c in value) and "@" not in value
    assert contact.email.startswith("[EMAIL]") and contact.card.startswith("[CREDIT_CARD]")
    assert (contact.avatar, contact.id) == (original.avatar, original.id)


def check_masked_grpc(request_bytes, reply_bytes):
    framed, reply = grpc_payloads()
    assert len(request_bytes) == len(framed) and len(reply_bytes) == len(reply)
    for secret in SECRETS:
        assert secret.encode() not in request_bytes + reply_bytes
    request, original = Request.FromString(grpc_message(request_bytes)), Request.FromString(grpc_message(framed))
    check_masked_contact(request.contact, original.contact)
    assert request.query == original.query
    check_masked_contact(Contact.FromString(reply_bytes), Contact.FromString(reply))


def grpc_span():
    framed, reply = grpc_payloads()
    return hm.Span(name="/shop.Orders/Find", input_data=framed, output_data=reply,
                   transport=hm.Transport(protocol=hm.Protocol.GRPC))


def test_grpc_payloads_are_masked_in_place_in_envelopes(codec, pb):
    env = hm.Envelope(spans=[grpc_span()])
    s = read(pb, codec.encode_envelope_py(env, pii_mode="mask")).items[0].span
    check_masked_grpc(s.input_data, s.output_data)
    assert s.capture_integrity.redacted
    # Unmasked, they leave as they came.
    s = read(pb, codec.encode_envelope_py(env)).items[0].span
    assert (s.input_data, s.output_data) == grpc_payloads()


def test_grpc_payloads_are_masked_in_place_in_otlp(codec):
    from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

    (body,), dropped = codec.encode_otlp_requests(hm.Envelope(spans=[grpc_span()]), pii_mode="mask", compress=False)
    req = ExportTraceServiceRequest.FromString(body)
    got = {kv.key: kv.value for kv in req.resource_spans[0].scope_spans[0].spans[0].attributes}
    assert got["korvel.input_data.encoding"].string_value == "base64"
    assert got["korvel.output_data.encoding"].string_value == "base64"
    check_masked_grpc(base64.b64decode(got["korvel.input_data"].string_value),
                      base64.b64decode(got["korvel.output_data"].string_value))
    assert got["korvel.redacted"].bool_value is True


def text_like_messages():
    """Protobuf messages whose only control bytes are tab, line feed and carriage return, so
    that they read as text: the key of field 1 is a line feed, and lengths 10 and 13 are a
    line feed and a carriage return."""
    from google.protobuf.wrappers_pb2 import StringValue
    return [StringValue(value=v).SerializeToString()
            for v in ("ab@mail.io", "jane@mail.org", "note:\tjane.doe@example.org\nthanks\r\n")]


@pytest.mark.parametrize("transport", [
    hm.Transport(protocol=hm.Protocol.GRPC),
    hm.Transport(protocol=hm.Protocol.HTTP, grpc=hm.GrpcMeta()),
], ids=["protocol", "metadata"])
@pytest.mark.parametrize("payload", text_like_messages())
def test_grpc_payloads_that_read_as_text_keep_their_length(codec, pb, transport, payload):
    from google.protobuf.wrappers_pb2 import StringValue
    from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest
    assert not any(b < 0x20 and b not in b"\t\n\r" for b in payload)
    env = hm.Envelope(spans=[hm.Span(input_data=payload, output_data=payload, transport=transport)])
    s = read(pb, codec.encode_envelope_py(env, pii_mode="mask")).items[0].span
    otlp = ExportTraceServiceRequest.FromString(codec.encode_otlp_traces(env, pii_mode="mask"))
    attrs = {kv.key: kv.value for kv in otlp.resource_spans[0].scope_spans[0].spans[0].attributes}
    for masked in (s.input_data, s.output_data, attrs["korvel.input_data"].string_value.encode(),
                   attrs["korvel.output_data"].string_value.encode()):
        assert len(masked) == len(payload)
        value = StringValue.FromString(masked).value
        assert "@" not in value and "[EMAIL]" in value


# Text around a secret is kept apart from it by a NUL and holds nothing a rule could match.
filler = st.binary(max_size=40).map(lambda b: bytes(c for c in b if not chr(c).isalnum() and c not in b"@.:-+ ()\x00"))
samples = st.sampled_from(SECRETS + ["10.1.2.3", "123-45-6789", "sk-" + "a" * 20])


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(pieces=st.lists(st.tuples(filler, samples, st.sampled_from(["", "é", "\u2028"])), min_size=1, max_size=5),
       tail=filler)
def test_binary_masking_changes_only_the_matches(codec, pb, pieces, tail):
    data, ranges = b"\xff", []
    for noise, secret, accent in pieces:
        data += noise + accent.encode() + b"\x00"
        ranges.append((len(data), len(data) + len(secret)))
        data += secret.encode() + b"\x00"
    data += tail
    s = read(pb, codec.encode_envelope_py(hm.Envelope(spans=[hm.Span(input_data=data)]), pii_mode="mask")).items[0].span
    got = s.input_data
    assert len(got) == len(data) and s.capture_integrity.redacted
    changed = [i for i in range(len(data)) if got[i] != data[i]]
    assert all(any(a <= i < b for a, b in ranges) for i in changed)
    for a, b in ranges:
        assert got[a:b] != data[a:b]
