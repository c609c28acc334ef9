"""Checks kivo's OpenAPI document, and real answers of the server against it.

Usage: openapi_check.py DOCUMENT CASES

CASES is a JSON file with either or both of
  "routes":  [["GET", "/image/{id}/{type}"], ...]  the route table of the running server, which
             must equal the operations of the document;
  "answers": [{"method": "get", "path": "/info", "status": 200,
               "headers": {"content-type": "..."}, "body": "..." or null}, ...]
             answers of the running server; "response": "Name" instead of method and path picks a
             response of the document's components. A null body is not shown (binary content);
  "events":  [{"schema": "OriginalEvent", "text": "{...}"}, ...]  messages received on GET /ws,
             each checked against the named schema of the document's components.

The document's extensions x-may-be-empty (the answer may instead be empty, without Content-Type)
and x-no-content-type (the body comes without that header) are honoured.

Every schema of the document is checked as JSON Schema 2020-12 first (the dialect of OpenAPI 3.1),
and every "$ref" must lead somewhere. Prints one line per problem and exits 1 when there is any.
Runs on Debian's python3 with python3-jsonschema.
"""

import json
import sys

try:
    from jsonschema import Draft202012Validator
except ImportError:
    sys.exit("openapi_check: needs Debian's python3-jsonschema (tools/install-deps installs it)")

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def resolve(doc, node):
    """The object a {"$ref": "#/..."} leads to, or node itself."""
    while isinstance(node, dict) and "$ref" in node and len(node) == 1:
        node = pointer(doc, node["$ref"])
    return node


def pointer(doc, ref):
    if not ref.startswith("#/"):
        raise KeyError(f"{ref}: only references inside the document are used")
    node = doc
    for part in ref[2:].split("/"):
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def walk(node, where=""):
    """Every (location, key, value) below node."""
    items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
    for key, value in items:
        yield where, key, value
        yield from walk(value, f"{where}/{key}")


def check_document(doc):
    problems = []
    if not str(doc.get("openapi", "")).startswith("3.1."):
        problems.append(f"document: openapi is {doc.get('openapi')!r}, not 3.1.x")
    for where, key, value in walk(doc):
        if key == "$ref" and isinstance(value, str):
            try:
                pointer(doc, value)
            except (KeyError, IndexError, TypeError) as e:
                problems.append(f"document {where}: $ref {value} leads nowhere ({e})")
        is_schema = key == "schema" or where == "/components/schemas"
        if is_schema and isinstance(value, dict):
            for error in Draft202012Validator(Draft202012Validator.META_SCHEMA).iter_errors(value):
                problems.append(f"document {where}/{key}: not a JSON Schema 2020-12: {error.message}")
    return problems


def check_routes(doc, routes):
    registered = {(method.lower(), path) for method, path in routes}
    documented = {(method, path) for path, item in doc["paths"].items() for method in item if method in METHODS}
    problems = [f"route {m.upper()} {p} is registered but not documented" for m, p in sorted(registered - documented)]
    problems += [f"route {m.upper()} {p} is documented but not registered" for m, p in sorted(documented - registered)]
    return problems


def schema_errors(doc, schema, instance):
    # The document is the root, so that the schema's "#/components/..." references resolve; its own
    # members (openapi, info, paths, ...) are no JSON Schema keywords and are ignored.
    root = {**doc, **schema}
    return [f"{'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message}"
            for e in Draft202012Validator(root).iter_errors(instance)]


def check_answer(doc, answer):
    if "response" in answer:
        name = f"{answer['response']} ({answer['status']})"
        response = resolve(doc, doc["components"]["responses"].get(answer["response"]))
    else:
        name = f"{answer['method'].upper()} {answer['path']} {answer['status']}"
        operation = doc["paths"].get(answer["path"], {}).get(answer["method"])
        if operation is None:
            return [f"{name}: the document has no such operation"]
        response = resolve(doc, operation["responses"].get(str(answer["status"])))
    if response is None:
        return [f"{name}: the document lists no such answer"]
    headers = {k.lower(): v for k, v in answer["headers"].items()}
    body = answer["body"]
    content_type = headers.get("content-type")
    problems = []
    for header, declared in response.get("headers", {}).items():
        declared = resolve(doc, declared)
        if header.lower() in headers and "schema" in declared:
            for error in schema_errors(doc, declared["schema"], headers[header.lower()]):
                problems.append(f"{name}: header {header}: {error}")
    content = response.get("content")
    bare = content_type is None and not body
    if not content or (bare and response.get("x-may-be-empty")):
        if not bare:
            problems.append(f"{name}: the document gives no body, the answer has "
                            f"Content-Type {content_type!r} and {len(body or '')} bytes")
        return problems
    if content_type is None and response.get("x-no-content-type") and len(content) == 1:
        content_type = next(iter(content))  # the body is what content describes, unlabelled
    elif content_type not in content:
        return problems + [f"{name}: Content-Type {content_type!r} is not one of {sorted(content)}"]
    schema = content[content_type].get("schema")
    if schema is None or body is None:
        return problems
    essence = content_type.split(";")[0].strip()
    if essence == "application/json":
        try:
            instance = json.loads(body)
        except ValueError as e:
            return problems + [f"{name}: the body is no JSON ({e}): {body[:200]!r}"]
    elif essence.startswith("text/"):
        instance = body
    else:
        return problems
    problems += [f"{name}: {error}; body {body[:300]!r}" for error in schema_errors(doc, schema, instance)]
    return problems


def check_event(doc, event):
    name = f"event {event['text'][:120]!r}"
    try:
        instance = json.loads(event["text"])
    except ValueError as e:
        return [f"{name}: no JSON ({e})"]
    schema = {"$ref": f"#/components/schemas/{event['schema']}"}
    return [f"{name} as {event['schema']}: {error}" for error in schema_errors(doc, schema, instance)]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        cases = json.load(f)
    problems = check_document(doc)
    if "routes" in cases:
        problems += check_routes(doc, cases["routes"])
    for answer in cases.get("answers", []):
        problems += check_answer(doc, answer)
    for event in cases.get("events", []):
        problems += check_event(doc, event)
    for problem in problems:
        print(problem)
    checked = sum(len(cases.get(key, [])) for key in ("routes", "answers", "events"))
    print(f"openapi_check: {len(problems)} problems in the document and {checked} cases")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
