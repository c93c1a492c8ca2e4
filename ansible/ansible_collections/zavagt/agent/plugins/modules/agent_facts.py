#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: libzavagt developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: agent_facts
short_description: Gather what is known of the monitoring agents of a host as facts
version_added: "0.2.0"
description:
  - Gathers what M(zavagt.agent.agent_info) returns (each agent's metadata, directories,
    configuration, basic and management-server connection settings, and the findings of the
    checks of its configuration) as the fact C(zavagt_agents), one entry a product code.
  - The agents are those given, or every agent that C(zavagt agents) lists.
  - The values that C(zavagt) names secrets are masked by the tool, an empty one as any other.
  - Nothing is changed.
  - This module was called C(zavagt.agent.info); that name still leads here, deprecated.
author:
  - libzavagt developers (@libzavagt)
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.facts
  - zavagt.agent.common
attributes:
  check_mode:
    support: full
    details: Nothing is changed in any mode.
  diff_mode:
    support: N/A
    details: Nothing is changed.
  facts:
    support: full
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
    that cannot be read is C(null), with the tool's message as a warning; an agent whose
    metadata cannot be loaded fails the task.
seealso:
  - module: zavagt.agent.agent_info
'''

EXAMPLES = r'''
- name: Gather the agents' facts
  zavagt.agent.agent_facts:
    home: /opt/agents

- name: Show where the agent's executables are
  ansible.builtin.debug:
    var: zavagt_agents.ux.dirs.executables
'''

RETURN = r'''
ansible_facts:
  description: The facts gathered.
  returned: success
  type: dict
  contains:
    zavagt_agents:
      description: One entry a product code, as the result C(agents) of
        M(zavagt.agent.agent_info) holds it (C(meta), C(dirs), C(config), C(basic), C(zel),
        C(findings)), secrets masked.
      returned: success
      type: dict
      sample:
        ux:
          dirs:
            binDir: /opt/agents/abc123/ux/bin/
          basic:
            HOSTNAME: zms1.example.com
            ENCRYPTIONKEY: "********"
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
    module.exit_json(changed=False, ansible_facts=dict(zavagt_agents=agents))


if __name__ == '__main__':
    main()
