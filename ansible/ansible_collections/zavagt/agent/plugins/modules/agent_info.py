#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: libzavagt developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: agent_info
short_description: Read what is known of the monitoring agents of a host
version_added: "0.2.0"
description:
  - Reads, through the C(zavagt) tool on the managed host, each agent's metadata (from its latest
    deployment descriptor), its directories and executables, its configuration, its basic and
    management-server connection settings and what the checks of its configuration against the
    metadata find, and returns them as the result C(agents), one entry a product code.
  - The agents are those given, or every agent that C(zavagt agents) lists.
  - The values that C(zavagt) names secrets are masked by the tool, an empty one as any other.
  - Nothing is changed. M(zavagt.agent.agent_facts) returns the same as facts.
author:
  - libzavagt developers (@libzavagt)
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - zavagt.agent.common
attributes:
  check_mode:
    support: full
    details: Nothing is changed in any mode.
  diff_mode:
    support: N/A
    details: Nothing is changed.
  platform:
    platforms: posix
options:
  product:
    description: The agents' product codes; every installed agent (C(zavagt agents)) when not
      given or empty.
    type: list
    elements: str
  suffix:
    description: The configuration file's suffix, for agents that keep more than one file.
    type: str
notes:
  - An agent without a configuration file yet has an empty configuration (no instances). A part
    that cannot be read (an agent whose configuration tool gives no settings, say) is C(null),
    with the tool's message as a warning; an agent whose metadata cannot be loaded fails the
    task.
seealso:
  - module: zavagt.agent.agent_facts
  - module: zavagt.agent.validate
'''

EXAMPLES = r'''
- name: Read every agent of the host
  zavagt.agent.agent_info:
    home: /opt/agents
  register: agents

- name: Show where the agent's executables are
  ansible.builtin.debug:
    var: agents.agents.ux.dirs.executables
'''

RETURN = r'''
agents:
  description: One entry a product code.
  returned: success
  type: dict
  contains:
    meta:
      description: The metadata, as C(zavagt meta --json) gives it.
      type: dict
      returned: success
    dirs:
      description: C(agentDir), C(frameworkDir), C(binDir), C(executables), C(oktrteDir).
      type: dict
      returned: success
    config:
      description: The configuration (C(instances), each with its C(sections) and their
        C(entries) and C(secrets)), secrets masked; no instances when there is no file yet.
      type: dict
      returned: success
    basic:
      description: The basic settings, secrets masked.
      type: dict
      returned: success
    zel:
      description: The management-server connection settings, secrets masked.
      type: dict
      returned: success
    findings:
      description: What the checks of the configuration against the metadata find
        (C(zavagt config validate)).
      type: list
      elements: dict
      returned: success
  sample:
    ux:
      dirs:
        binDir: /opt/agents/abc123/ux/bin/
      config:
        instances: []
      basic:
        HOSTNAME: zms1.example.com
        ENCRYPTIONKEY: "********"
      findings: []
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zavagt.agent.plugins.module_utils.zavagt import (
    Zavagt, common_argument_spec, gather_agents)


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        product=dict(type='list', elements='str'),
        suffix=dict(type='str'),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    tool = Zavagt(module)
    agents = gather_agents(module, tool, module.params['product'], module.params['suffix'])
    module.exit_json(changed=False, agents=agents)


if __name__ == '__main__':
    main()
