"""Offline validation of packaging/kubernetes (make test-k8s; run by k8s_manifests_test.sh).

No cluster can be reached, so the manifests are checked in three layers:
  - rendered as an operator would apply them (`kubectl kustomize overlays/example`; where
    kubectl is missing, the files as written, with the Secret made from the overlay's files);
  - every rendered object against the Kubernetes API's own field tables (the models of the
    Python client): no unknown or misspelt field, every value of the right type;
  - the relay's own rules: relay_daemonset_schema.json (host network, security context,
    resources, read-only configuration, liveness probe), and what ties the DaemonSet to its
    configuration (the probed port is a service on 127.0.0.1, the file is readable by the user,
    no port needs a capability, the metrics endpoint that the pod announces for scraping is the
    one the configuration's "metrics" member opens on the node's address), and what lets a
    changed configuration reach the running relays without rolling the pods (a Secret name
    without a hash of its content, the whole volume mounted rather than one file through
    subPath, "reload": "watch" and a "version").
A table of broken variants shows that each rule does catch what it is there for.
"""
import base64
import copy
import hashlib
import json
import os
import re
import shutil
import subprocess
import unittest

import jsonschema
import yaml
from kubernetes import client as k8s_models

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KDIR = os.path.join(ROOT, "packaging", "kubernetes")
OVERLAY = os.path.join(KDIR, "overlays", "example")
CONF_PATH = "/etc/relay-server/relay_conf.json"  # fixed by packaging/container/Dockerfile
SECRET_NAME = "relay-server-config"  # the base's name, which the overlay supplies
MODELS = {
    ("apps/v1", "DaemonSet"): "V1DaemonSet",
    ("v1", "Secret"): "V1Secret",
    ("v1", "Namespace"): "V1Namespace",
}

with open(os.path.join(HERE, "relay_daemonset_schema.json")) as f:
    SCHEMA = json.load(f)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(relay_server VERSION ([0-9.]+)", f.read()).group(1)


def render():
    """The example overlay's objects, and how they were made."""
    kubectl = shutil.which("kubectl")
    if kubectl:
        out = subprocess.run([kubectl, "kustomize", OVERLAY], check=True, capture_output=True,
                             text=True, timeout=120).stdout
        return list(yaml.safe_load_all(out)), "kubectl kustomize"
    with open(os.path.join(OVERLAY, "kustomization.yaml")) as f:
        kustomization = yaml.safe_load(f)
    objects = []
    for path in ("namespace.yaml", "../../base/daemonset.yaml"):
        with open(os.path.join(OVERLAY, path)) as f:
            objects += list(yaml.safe_load_all(f))
    for gen in kustomization.get("secretGenerator", []):
        data = {}
        for name in gen["files"]:
            with open(os.path.join(OVERLAY, name), "rb") as f:
                data[os.path.basename(name)] = base64.b64encode(f.read()).decode()
        # As kustomize does, unless told not to: a suffix from the content, in the Secret's name
        # and in every reference to it.
        name = gen["name"]
        if not gen.get("options", {}).get("disableNameSuffixHash", False):
            digest = hashlib.sha256(json.dumps(data, sort_keys=True).encode()).hexdigest()
            name = f"{name}-{digest[:10]}"
            for obj in objects:
                for volume in (obj.get("spec", {}).get("template", {}).get("spec", {})
                               .get("volumes", [])):
                    if volume.get("secret", {}).get("secretName") == gen["name"]:
                        volume["secret"]["secretName"] = name
        objects.append({"apiVersion": "v1", "kind": "Secret",
                        "metadata": {"name": name}, "type": "Opaque", "data": data})
    for obj in objects:
        if obj["kind"] != "Namespace" and "namespace" in kustomization:
            obj["metadata"]["namespace"] = kustomization["namespace"]
    return objects, "the files as written (no kubectl)"


def structure_problems(value, type_name, path):
    """Fields unknown to the API's model of TYPE_NAME, and values of the wrong type."""
    if type_name.startswith("list["):
        if not isinstance(value, list):
            return [f"{path}: not a list"]
        return [p for i, v in enumerate(value)
                for p in structure_problems(v, type_name[5:-1], f"{path}[{i}]")]
    if type_name.startswith("dict("):
        if not isinstance(value, dict):
            return [f"{path}: not a mapping"]
        inner = type_name[type_name.index(",") + 1:-1].strip()
        return [p for k, v in value.items() for p in structure_problems(v, inner, f"{path}.{k}")]
    primitive = {
        "str": lambda v: isinstance(v, str),
        "int": lambda v: isinstance(v, int) and not isinstance(v, bool),
        "bool": lambda v: isinstance(v, bool),
        "float": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
        "datetime": lambda v: isinstance(v, str),
        "object": lambda v: True,  # int-or-string and free-form fields
    }
    if type_name in primitive:
        return [] if primitive[type_name](value) else [f"{path}: not of type {type_name}"]
    model = getattr(k8s_models, type_name)
    if not isinstance(value, dict):
        return [f"{path}: not an object ({type_name})"]
    by_json_name = {json_name: attr for attr, json_name in model.attribute_map.items()}
    problems = []
    for key, v in value.items():
        if key not in by_json_name:
            problems.append(f"{path}.{key}: unknown field of {type_name}")
        else:
            problems += structure_problems(v, model.openapi_types[by_json_name[key]],
                                           f"{path}.{key}")
    return problems


def object_problems(objects):
    problems = []
    for obj in objects:
        key = (obj.get("apiVersion"), obj.get("kind"))
        if key not in MODELS:
            problems.append(f"unexpected object {key}")
            continue
        problems += structure_problems(obj, MODELS[key], f"{obj['kind']}")
    return problems


def relay_problems(objects):
    """The relay's own rules for the DaemonSet and its configuration."""
    daemonsets = [o for o in objects if o.get("kind") == "DaemonSet"]
    if len(daemonsets) != 1:
        return [f"{len(daemonsets)} DaemonSets, expected 1"]
    ds = daemonsets[0]
    problems = [f"DaemonSet.{'.'.join(map(str, e.absolute_path))}: {e.message}"
                for e in jsonschema.Draft7Validator(SCHEMA).iter_errors(ds)]
    if problems:
        return problems  # the checks below rely on the shape the schema guarantees
    pod = ds["spec"]["template"]["spec"]
    container = pod["containers"][0]

    version = project_version()
    if not container["image"].endswith(":" + version):
        problems.append(f"image {container['image']} is not the project's version {version}")

    # The configuration file: a read-only mount of a Secret volume that holds it, readable by
    # the user the relay runs as.
    conf_dir, conf_file = os.path.split(CONF_PATH)
    mount = next(m for m in container["volumeMounts"] if m["mountPath"] == conf_dir)
    volume = next((v for v in pod["volumes"] if v["name"] == mount["name"]), None)
    if volume is None or "secret" not in volume:
        return problems + [f"{conf_dir} is not mounted from a Secret volume"]
    source = volume["secret"]
    item = next((i for i in source.get("items", []) if i["path"] == conf_file), None)
    if source.get("items") and item is None:
        return problems + [f"the Secret volume has no item for {conf_file}"]
    secret_key = item["key"] if item else conf_file
    mode = (item or {}).get("mode", source.get("defaultMode", 0o644))
    fs_group = pod["securityContext"].get("fsGroup")
    if not (mode & 0o004 or (fs_group is not None and mode & 0o040)):
        problems.append(f"{CONF_PATH} (mode {mode:04o}, fsGroup {fs_group}) is unreadable "
                        f"by user {pod['securityContext']['runAsUser']}")
    namespace = ds["metadata"].get("namespace")
    secret = next((o for o in objects if o.get("kind") == "Secret"
                   and o["metadata"]["name"] == source["secretName"]
                   and o["metadata"].get("namespace") == namespace), None)
    if secret is None:
        return problems + [f"no Secret {source['secretName']} beside the DaemonSet"]
    if secret_key in secret.get("stringData", {}):
        text = secret["stringData"][secret_key]
    elif secret_key in secret.get("data", {}):
        text = base64.b64decode(secret["data"][secret_key]).decode()
    else:
        return problems + [f"Secret {source['secretName']} has no key {secret_key}"]
    try:
        conf = json.loads(text)
        services = conf["services"]
    except (ValueError, KeyError, TypeError) as e:
        return problems + [f"{secret_key} in the Secret is not a relay configuration: {e!r}"]
    problems += metrics_problems(ds, conf.get("metrics"), services)
    problems += reload_problems(mount, source, conf)

    # Without capabilities, no service may need NET_BIND_SERVICE.
    for s in services:
        if not (isinstance(s.get("port"), int) and 1024 <= s["port"] <= 65535):
            problems.append(f"service port {s.get('port')!r} is not in 1024..65535")

    # The liveness probe must reach a configured service through the host's loopback.
    command = container["livenessProbe"]["exec"]["command"]
    server = command[command.index("--server") + 1] if command[-1] != "--server" else ""
    ip, _, port = server.rpartition(":")
    if ip != "127.0.0.1" or not port.isdigit():
        problems.append(f"the probe's --server {server!r} is not 127.0.0.1:PORT")
    elif not any(s.get("port") == int(port) and s.get("ip", "") in ("", "0.0.0.0", "127.0.0.1")
                 for s in services):
        problems.append(f"the probe's {server} is no service listening on 127.0.0.1")
    return problems


def reload_problems(mount, source, conf):
    """A changed Secret reaches the running relay, which applies it, without a pod rolled."""
    problems = []
    # kustomize's hash suffix renames the Secret at every change, and so changes the pod
    # template: every change would roll every pod and empty every room.
    if source["secretName"] != SECRET_NAME:
        problems.append(f"the Secret is named {source['secretName']!r}, not {SECRET_NAME!r}: a "
                        "content hash in its name rolls every pod at every change "
                        "(secretGenerator options: disableNameSuffixHash: true)")
    # A file mounted through subPath is never updated by kubelet.
    if "subPath" in mount or "subPathExpr" in mount:
        problems.append("the configuration is mounted through subPath, which kubelet never "
                        "updates: mount the whole volume as the folder")
    # The folder's ..data link is swapped at each update, and the relay watches for exactly that.
    if conf.get("reload") != "watch":
        problems.append(f'"reload" is {conf.get("reload")!r}: "watch" applies a changed Secret '
                        "when kubelet delivers it, with no signal")
    if not isinstance(conf.get("version"), str) or not conf["version"]:
        problems.append('no "version" text: nothing shows which file a pod has applied')
    return problems


def metrics_problems(ds, metrics, services):
    """The endpoint that the pod announces for scraping is the one the relay listens on."""
    if not isinstance(metrics, dict):
        return ['the configuration has no "metrics" member: the pods have nothing to scrape']
    problems = []
    port, ip = metrics.get("port"), metrics.get("ip", "")
    if not (isinstance(port, int) and 1024 <= port <= 65535):
        return [f"metrics port {port!r} is not in 1024..65535"]
    if any(s.get("port") == port for s in services):
        problems.append(f"metrics port {port} clashes with a service's port")
    # Prometheus reaches a host-network pod at its IP, the node's address: a loopback or any
    # one fixed address (the file is the same on every node) would not answer there.
    if ip not in ("", "0.0.0.0"):
        problems.append(f'metrics ip {ip!r}: the endpoint must listen on every address ("0.0.0.0")')
    annotations = ds["spec"]["template"].get("metadata", {}).get("annotations", {})
    if annotations.get("prometheus.io/scrape") != "true":
        problems.append('the pod template lacks the annotation prometheus.io/scrape: "true"')
    if annotations.get("prometheus.io/port") != str(port):
        problems.append(f"the annotation prometheus.io/port is "
                        f"{annotations.get('prometheus.io/port')!r}, the metrics port {port}")
    if annotations.get("prometheus.io/path", "/metrics") != "/metrics":
        problems.append(f"the annotation prometheus.io/path is "
                        f"{annotations['prometheus.io/path']!r}, not /metrics")
    ports = [p for p in ds["spec"]["template"]["spec"]["containers"][0].get("ports", [])
             if p.get("name") == "metrics"]
    if [(p.get("containerPort"), p.get("protocol", "TCP"), p.get("hostPort", port))
            for p in ports] != [(port, "TCP", port)]:
        problems.append(f"the container's port named metrics is {ports}, not containerPort "
                        f"{port} over TCP")
    return problems


def all_problems(objects):
    return object_problems(objects) + relay_problems(objects)


def find(objects, kind):
    return next(o for o in objects if o["kind"] == kind)


def pod_of(objects):
    return find(objects, "DaemonSet")["spec"]["template"]["spec"]


def container_of(objects):
    return pod_of(objects)["containers"][0]


def set_config(objects, services=None, metrics=None, drop_metrics=False, **members):
    """Replaces the services, the metrics or other top-level members (None: removed) of the
    rendered Secret's configuration."""
    secret = find(objects, "Secret")
    conf = json.loads(base64.b64decode(secret["data"]["relay_conf.json"]))
    if services is not None:
        conf["services"] = services
    if metrics is not None:
        conf["metrics"] = metrics
    if drop_metrics:
        del conf["metrics"]
    for name, value in members.items():
        if value is None:
            conf.pop(name, None)
        else:
            conf[name] = value
    secret["data"]["relay_conf.json"] = base64.b64encode(json.dumps(conf).encode()).decode()


def annotations_of(objects):
    return find(objects, "DaemonSet")["spec"]["template"]["metadata"]["annotations"]


def hash_secret_name(objects):
    name = "relay-server-config-9t99t6km86"
    find(objects, "Secret")["metadata"]["name"] = name
    pod_of(objects)["volumes"][0]["secret"]["secretName"] = name


def probe_server(objects, server):
    command = container_of(objects)["livenessProbe"]["exec"]["command"]
    command[command.index("--server") + 1] = server


# name, change to the rendered objects, text expected among the problems
BROKEN = [
    ("container port mapping instead of host network",
     lambda o: pod_of(o).update(hostNetwork=False), "hostNetwork"),
    ("the node's resolver instead of cluster DNS",
     lambda o: pod_of(o).update(dnsPolicy="ClusterFirst"), "ClusterFirstWithHostNet"),
    ("runs as root",
     lambda o: pod_of(o)["securityContext"].update(runAsUser=0), "runAsUser"),
    ("no seccomp profile",
     lambda o: pod_of(o)["securityContext"].pop("seccompProfile"), "seccompProfile"),
    ("writable root filesystem",
     lambda o: container_of(o)["securityContext"].update(readOnlyRootFilesystem=False),
     "readOnlyRootFilesystem"),
    ("privilege escalation allowed",
     lambda o: container_of(o)["securityContext"].pop("allowPrivilegeEscalation"),
     "allowPrivilegeEscalation"),
    ("a capability added back",
     lambda o: container_of(o)["securityContext"]["capabilities"].update(add=["NET_ADMIN"]),
     "capabilities.add"),
    ("misspelt field",
     lambda o: container_of(o)["securityContext"].update(readOnlyRootFileSystem=True),
     "unknown field"),
    ("number given as text",
     lambda o: container_of(o)["livenessProbe"].update(periodSeconds="30"), "not of type int"),
    ("no memory request",
     lambda o: container_of(o)["resources"]["requests"].pop("memory"), "memory"),
    ("configuration mounted writable",
     lambda o: container_of(o)["volumeMounts"][0].update(readOnly=False), "volumeMounts"),
    ("configuration at another path",
     lambda o: container_of(o).update(args=["/config/relay_conf.json"]), "args"),
    ("configuration unreadable by the user",
     lambda o: (pod_of(o)["volumes"][0]["secret"].update(defaultMode=0o400),
                pod_of(o)["securityContext"].pop("fsGroup")), "unreadable"),
    ("Secret named differently",
     lambda o: pod_of(o)["volumes"][0]["secret"].update(secretName="relay-conf"),
     "no Secret relay-conf"),
    ("probe on a port that no service has",
     lambda o: probe_server(o, "127.0.0.1:9999"), "no service"),
    ("probe on a service bound to another address",
     lambda o: set_config(o, [{"port": 9000, "ip": "192.0.2.1", "key": "k"}]), "no service"),
    ("probe through a host name",
     lambda o: probe_server(o, "localhost:9000"), "not 127.0.0.1:PORT"),
    ("a port below 1024 without capabilities",
     lambda o: set_config(o, [{"port": 9000, "ip": "", "key": "k"},
                              {"port": 500, "ip": "", "key": "k"}]), "1024..65535"),
    ("no metrics member", lambda o: set_config(o, drop_metrics=True), '"metrics"'),
    ("metrics on the loopback only, unreachable at the pod's IP",
     lambda o: set_config(o, metrics={"ip": "127.0.0.1", "port": 9641}), "metrics ip"),
    ("metrics on a service's port",
     lambda o: set_config(o, metrics={"ip": "0.0.0.0", "port": 9000}), "clashes"),
    ("metrics port below 1024 without capabilities",
     lambda o: set_config(o, metrics={"ip": "0.0.0.0", "port": 641}), "metrics port 641"),
    ("metrics moved but the annotation not",
     lambda o: set_config(o, metrics={"ip": "0.0.0.0", "port": 9642}), "prometheus.io/port"),
    ("no scrape annotation",
     lambda o: annotations_of(o).pop("prometheus.io/scrape"), "prometheus.io/scrape"),
    ("another scrape path",
     lambda o: annotations_of(o).update({"prometheus.io/path": "/"}), "prometheus.io/path"),
    ("container port for the endpoint missing",
     lambda o: container_of(o).pop("ports"), "port named metrics"),
    ("container port for the endpoint over UDP",
     lambda o: container_of(o)["ports"][0].update(protocol="UDP"), "port named metrics"),
    ("a content hash in the Secret's name", hash_secret_name, "content hash"),
    ("the configuration mounted through subPath",
     lambda o: container_of(o)["volumeMounts"][0].update(
         mountPath="/etc/relay-server/relay_conf.json", subPath="relay_conf.json"), "subPath"),
    ("no reload member", lambda o: set_config(o, reload=None), '"reload" is None'),
    ("reload on a signal that no one sends", lambda o: set_config(o, reload="signal"),
     '"watch" applies'),
    ("no version", lambda o: set_config(o, version=None), '"version"'),
    ("configuration that is not JSON",
     lambda o: find(o, "Secret")["data"].update(
         {"relay_conf.json": base64.b64encode(b"services: []").decode()}), "not a relay"),
]


class KubernetesManifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.objects, how = render()
        print(f"\nk8s manifests: rendered by {how}: "
              + ", ".join(o["kind"] for o in cls.objects))

    def test_every_yaml_file_parses_into_objects(self):
        names = [os.path.join(d, f) for d, _, fs in os.walk(KDIR) for f in fs
                 if f.endswith((".yaml", ".yml"))]
        self.assertGreaterEqual(len(names), 4)
        for name in names:
            with self.subTest(file=os.path.relpath(name, KDIR)), open(name) as f:
                for doc in yaml.safe_load_all(f):
                    self.assertIsInstance(doc, dict)
                    self.assertIn("apiVersion", doc)
                    self.assertIn("kind", doc)

    def test_rendered_objects_pass_every_check(self):
        kinds = sorted(o["kind"] for o in self.objects)
        self.assertEqual(kinds, ["DaemonSet", "Namespace", "Secret"])
        self.assertEqual(all_problems(self.objects), [])
        namespaces = {o["metadata"].get("namespace") for o in self.objects if o["kind"] != "Namespace"}
        self.assertEqual(namespaces, {find(self.objects, "Namespace")["metadata"]["name"]})

    def test_the_generator_keeps_the_secrets_name(self):
        # Rendered by kubectl, or as kustomize would without it: either way, no suffix.
        self.assertEqual(find(self.objects, "Secret")["metadata"]["name"], SECRET_NAME)

    def test_example_keys_are_placeholders(self):
        # The example is copied and filled in by operators; a real-looking key would be used.
        secret = find(self.objects, "Secret")
        services = json.loads(base64.b64decode(secret["data"]["relay_conf.json"]))["services"]
        for s in services:
            self.assertIn("REPLACE", s["key"])

    def test_each_broken_variant_is_caught(self):
        for name, change, expected in BROKEN:
            with self.subTest(name):
                objects = copy.deepcopy(self.objects)
                change(objects)
                problems = all_problems(objects)
                self.assertTrue(any(expected in p for p in problems),
                                f"expected a problem naming {expected!r}, got {problems}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
